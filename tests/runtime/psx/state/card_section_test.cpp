// The card section over a card file in a temporary directory: the payload of a fresh card, every refusal
// (an image that is not a card's among them) leaving the card file byte for byte as it was, the card a load
// replaces kept beside it, a card reached through a link, a refused card file or one that cannot be opened
// taken as no card, and the enumeration state.
#include "psx/state/device_sections.h"

#include "state_machine_fixture.h"
#include "temp_dir.h"

#include "tallow/cvar.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

namespace zentrix::test {
namespace {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;
using namespace psx::state;

Bytes fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CardSectionTest : public StateMachineTest {
protected:
    void SetUp() override {
        cardPath = dir.path() / "saves" / "card.mcr";
        var = tallow::cvar::find("ZENTRIX_CARD");
        ASSERT_NE(var, nullptr);
        ASSERT_TRUE(var->apply(cardPath.string(), tallow::cvar::Layer::runtime));
        StateMachineTest::SetUp();
    }
    void TearDown() override {
        game.reset();
        if (var != nullptr) var->clear(tallow::cvar::Layer::runtime);
    }
    Bytes save() {
        BlobWriter w;
        std::string error;
        writeCardSection(*game, w, error);
        EXPECT_EQ(error, "");
        return w.take();
    }
    bool load(const Bytes& bytes, std::string& error) {
        BlobReader r(bytes);
        return readCardSection(*game, r, error);
    }
    void writeFrameByte(unsigned frame, std::uint8_t value) {
        std::array<std::uint8_t, 128> bytes{};
        bytes.fill(value);
        ASSERT_TRUE(game->memcard.writeFrame(frame, bytes.data()));
    }

    TempDir dir;
    std::filesystem::path cardPath;
    tallow::cvar::VarBase* var = nullptr;
};

constexpr std::size_t kDescriptorsAt = 131077;
constexpr std::size_t kPatternAt = 131224;

TEST_F(CardSectionTest, AFreshCardSavesItsImageDescriptorsAndAnEmptyPattern) {
    const Bytes saved = save();
    ASSERT_EQ(saved.size(), 131232u + 1);
    EXPECT_EQ(saved[0], 8);
    EXPECT_EQ(saved[5], 'M');
    EXPECT_EQ(saved[kDescriptorsAt], 11);
    EXPECT_EQ(saved[kPatternAt], 1) << "a single NUL";
    EXPECT_EQ(saved[kPatternAt + 4], 0);
    EXPECT_EQ(saved[kPatternAt + 5], 16) << "cursor 16";
}

TEST_F(CardSectionTest, ALoadReplacesTheCardAndKeepsTheOneBefore) {
    writeFrameByte(100, 0xAB);
    game->memcard.descriptors[3] = {1, 2, 40, 8192};
    game->memcard.restoreScanCursor("BESLES*", 4);
    const Bytes saved = save();
    const Bytes cardAtSave = fileBytes(cardPath);

    writeFrameByte(100, 0x11);
    game->memcard.descriptors[3] = {};
    game->memcard.restoreScanCursor("", 16);
    const Bytes cardBefore = fileBytes(cardPath);
    std::string error;
    ASSERT_TRUE(load(saved, error)) << error;
    EXPECT_EQ(fileBytes(cardPath), cardAtSave);
    EXPECT_EQ(fileBytes(cardPath.string() + ".before-state"), cardBefore) << "the player's card is kept";
    EXPECT_EQ(game->memcard.descriptors[3].position, 40u);
    EXPECT_EQ(std::string(game->memcard.scanPattern.data()), "BESLES*");
    EXPECT_EQ(game->memcard.scanCursor, 4u);
    EXPECT_EQ(save(), saved) << "the card reads back through the reopened file";
    std::array<std::uint8_t, 128> frame{};
    ASSERT_TRUE(game->memcard.readFrame(100, frame.data()));
    EXPECT_EQ(frame[0], 0xAB);
}

TEST_F(CardSectionTest, AStateOfTheSameCardWritesNothing) {
    writeFrameByte(200, 0x3C);
    const Bytes saved = save();
    const auto modified = std::filesystem::last_write_time(cardPath);
    std::string error;
    ASSERT_TRUE(load(saved, error)) << error;
    EXPECT_FALSE(std::filesystem::exists(cardPath.string() + ".before-state"))
        << "a card kept by an earlier load is not pushed out by a load that changes nothing";
    EXPECT_EQ(std::filesystem::last_write_time(cardPath), modified);
}

// A card file the program refused (not a card image) is no card: a state can be neither taken from it nor
// loaded over it, and the file stays as the player left it.
TEST_F(CardSectionTest, ARefusedCardIsNoCard) {
    std::filesystem::create_directories(cardPath.parent_path());
    const Bytes notACard(100, 0x42);
    {
        std::ofstream out(cardPath, std::ios::binary);
        out.write(reinterpret_cast<const char*>(notACard.data()), static_cast<std::streamsize>(notACard.size()));
    }
    BlobWriter w;
    std::string error;
    writeCardSection(*game, w, error);
    EXPECT_EQ(error, "the memory card is not open (" + cardPath.string() + "), so this run has no card state to save");
    EXPECT_EQ(w.take(), Bytes{8}) << "the layout byte goes first, then the capture stops at the closed card";
    EXPECT_TRUE(game->memcard.refused());

    BlobWriter payload;
    payload.u8(8);
    Bytes image = Memcard::formattedDirectory();
    image.resize(Memcard::kImageSize, 0);
    payload.blob(image);
    payload.u32(11);
    payload.bytes(Bytes(11 * 13, 0));
    payload.u32(1);
    payload.u8(0);
    payload.u32(16);
    EXPECT_FALSE(load(payload.take(), error));
    EXPECT_EQ(error, "the memory card is not open (" + cardPath.string() +
                         "), so a state carrying card contents cannot be loaded");
    EXPECT_EQ(fileBytes(cardPath), notACard);
    EXPECT_FALSE(std::filesystem::exists(cardPath.string() + ".before-state"));
}

// A card that cannot be opened or created (here its path names a folder) refuses both ways with the
// sentence that names it, and nothing is written.
TEST_F(CardSectionTest, ACardThatCannotBeOpenedRefusesAState) {
    std::filesystem::create_directories(cardPath);
    BlobWriter w;
    std::string error;
    writeCardSection(*game, w, error);
    EXPECT_EQ(error, "the memory card is not open (" + cardPath.string() + "), so this run has no card state to save");
    EXPECT_EQ(w.take(), Bytes{8});
    BlobWriter payload;
    payload.u8(8);
    payload.blob(Bytes(Memcard::kImageSize, 0));
    EXPECT_FALSE(load(payload.take(), error));
    EXPECT_EQ(error, "the memory card is not open (" + cardPath.string() +
                         "), so a state carrying card contents cannot be loaded");
    EXPECT_TRUE(std::filesystem::is_empty(cardPath));
}

// The card path is opened as given: where the saves folder, or the card file itself, is a link the
// player made, the state is taken from the card the link leads to and loaded into it, and the card it
// replaces is kept beside the card's name.
TEST_F(CardSectionTest, ACardBehindALinkIsSavedAndLoadedWhereTheLinkLeads) {
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* link;
        std::filesystem::path card; // the file the link leads to
        std::filesystem::path kept;
    };
    const std::filesystem::path elsewhere = dir.path() / "elsewhere";
    const Case cases[] = {
        {"the saves folder a link",
         [&] { std::filesystem::create_directory_symlink(elsewhere, "scratch/saves"); }, "scratch/saves",
         elsewhere / "kestrava.mcr", elsewhere / "kestrava.mcr.before-state"},
        {"the card file a link",
         [&] {
             std::filesystem::create_directories("scratch/saves");
             std::filesystem::create_symlink(elsewhere / "kestrava.mcr", "scratch/saves/kestrava.mcr");
         },
         "scratch/saves/kestrava.mcr", elsewhere / "kestrava.mcr",
         dir.path() / "scratch/saves/kestrava.mcr.before-state"},
    };
    struct InDirectory {
        explicit InDirectory(const std::filesystem::path& to) { std::filesystem::current_path(to); }
        ~InDirectory() { std::filesystem::current_path(was); }
        std::filesystem::path was = std::filesystem::current_path();
    } inDirectory(dir.path());
    ASSERT_TRUE(var->apply("scratch/saves/kestrava.mcr", tallow::cvar::Layer::runtime));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("scratch");
        std::filesystem::remove_all(elsewhere);
        std::filesystem::create_directories("scratch");
        std::filesystem::create_directories(elsewhere);
        c.plant();
        game.reset();
        StateMachineTest::SetUp();
        writeFrameByte(100, 0xAB);
        const Bytes saved = save();
        ASSERT_EQ(saved.size(), 131232u + 1);
        EXPECT_EQ(saved[5 + 100 * 128], 0xAB);
        const Bytes cardAtSave = fileBytes(c.card);
        writeFrameByte(100, 0x11);
        const Bytes cardBefore = fileBytes(c.card);
        std::string error;
        EXPECT_TRUE(load(saved, error)) << error;
        EXPECT_EQ(fileBytes(c.card), cardAtSave);
        EXPECT_EQ(fileBytes(c.kept), cardBefore);
        EXPECT_TRUE(std::filesystem::is_symlink(c.link)) << "the link stays";
        std::array<std::uint8_t, 128> frame{};
        ASSERT_TRUE(game->memcard.readFrame(100, frame.data()));
        EXPECT_EQ(frame[0], 0xAB) << "the card reopens through the link";
    }
}

TEST_F(CardSectionTest, RefusalsLeaveTheCardFileAsItWas) {
    game->memcard.restoreScanCursor("A*", 2);
    const Bytes good = save();
    writeFrameByte(5, 0x55);
    auto with = [&](std::function<void(Bytes&)> change) {
        Bytes b = good;
        change(b);
        return b;
    };
    Bytes short131071{8};
    {
        BlobWriter w;
        w.u8(8);
        w.blob(Bytes(131071, 0));
        short131071 = w.take();
    }
    Bytes pattern64 = good;
    const struct {
        const char* what;
        Bytes bytes;
        std::string error;
    } cases[] = {
        {"layout 7", with([](Bytes& b) { b[0] = 7; }), "card section layout 7, this build writes 8"},
        {"image of 131071", short131071, "the card section carries 131071 bytes of card image; 131072 were needed"},
        {"image past the end", with([](Bytes& b) { putU32(b, 1, 200000); }),
         "the card section carries 0 bytes of card image; 131072 were needed"},
        {"12 descriptors", with([](Bytes& b) { putU32(b, kDescriptorsAt, 12); }),
         "the card section declares 12 descriptors; this build has 11"},
        {"descriptor frame 16", with([](Bytes& b) { b[kDescriptorsAt + 4 + 13 * 4] = 1; b[kDescriptorsAt + 4 + 13 * 4 + 1] = 16; }),
         "the card section's descriptor 4 names directory frame 16, outside 1..15"},
        // Block 0 would send the file's bytes into frames 1 to 64, the directory frames among them.
        {"descriptor frame 0", with([](Bytes& b) { b[kDescriptorsAt + 4 + 13 * 4] = 1; }),
         "the card section's descriptor 4 names directory frame 0, outside 1..15"},
        {"pattern 0", with([](Bytes& b) { putU32(b, kPatternAt, 0); }),
         "the card section's enumeration cursor names a 0-byte pattern; this build's slot is 64"},
        {"pattern 65", with([](Bytes& b) { putU32(b, kPatternAt, 65); }),
         "the card section's enumeration cursor names a 65-byte pattern; this build's slot is 64"},
        {"pattern past the end", with([](Bytes& b) { putU32(b, kPatternAt, 64); }),
         "the card section's enumeration pattern did not decode"},
        {"cut after the pattern", with([](Bytes& b) { b.resize(kPatternAt + 4 + 3); }),
         "the card section did not decode to its end"},
        {"cut in descriptor 2", with([](Bytes& b) { b.resize(kDescriptorsAt + 4 + 13 * 2 + 5); }),
         "the card section's descriptor table did not decode"},
    };
    for (const auto& c : cases) {
        game->memcard.descriptors[4] = {1, 3, 9, 10};
        const Bytes cardBefore = fileBytes(cardPath);
        std::string error;
        EXPECT_FALSE(load(c.bytes, error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(fileBytes(cardPath), cardBefore) << c.what << ": the card file changed";
        EXPECT_EQ(game->memcard.descriptors[4].position, 9u) << c.what;
        EXPECT_EQ(std::string(game->memcard.scanPattern.data()), "A*") << c.what;
        EXPECT_FALSE(std::filesystem::exists(cardPath.string() + ".before-state")) << c.what;
    }

    // A 64-byte pattern loads: 63 characters reach the slot.
    Bytes longPattern;
    {
        BlobWriter w;
        const Bytes head(good.begin(), good.begin() + kPatternAt);
        w.bytes(head);
        w.u32(64);
        Bytes text(64, 'x');
        text[63] = 0;
        w.bytes(text);
        w.u32(16);
        longPattern = w.take();
    }
    std::string error;
    ASSERT_TRUE(load(longPattern, error)) << error;
    EXPECT_EQ(std::string(game->memcard.scanPattern.data()), std::string(63, 'x'));

    // The cursor is stored as it stands, whatever its value; a scan from past the directory finds nothing.
    for (const std::uint32_t cursor : {0u, 17u, 0xFFFFFFFFu}) {
        ASSERT_TRUE(load(with([&](Bytes& b) { putU32(b, kPatternAt + 4 + 3, cursor); }), error)) << cursor << error;
        EXPECT_EQ(game->memcard.scanCursor, cursor);
    }
}

// A payload whose image is not a card image is refused before the card file is touched: written as the card,
// it would have the next start refuse the player's card. The card starts again afterwards, and the state
// taken from it saves and loads again.
TEST_F(CardSectionTest, AnImageThatIsNotACardIsRefusedAndTheCardStartsAgain) {
    writeFrameByte(300, 0x77);
    const Bytes good = save();
    const Bytes cardBefore = fileBytes(cardPath);
    const struct {
        const char* what;
        std::uint8_t first, second;
    } cases[] = {{"zeros", 0, 0}, {"\"MX\"", 'M', 'X'}, {"\"CM\"", 'C', 'M'}};
    for (const auto& c : cases) {
        Bytes bytes = good;
        bytes[5] = c.first;
        bytes[6] = c.second;
        std::string error;
        EXPECT_FALSE(load(bytes, error)) << c.what;
        EXPECT_EQ(error, "the card section's card image does not start with \"MC\", so it is not a memory card image")
            << c.what;
        EXPECT_EQ(fileBytes(cardPath), cardBefore) << c.what;
        EXPECT_FALSE(std::filesystem::exists(cardPath.string() + ".before-state")) << c.what;
    }

    game.reset();
    game = std::make_unique<Game>(runtime);
    game->memcard.init();
    EXPECT_FALSE(game->memcard.refused()) << "the next start finds the player's card";
    ASSERT_TRUE(game->memcard.isOpen());
    std::string error;
    ASSERT_TRUE(load(good, error)) << error;
    EXPECT_EQ(save(), good);
}

// Seeded damage to a card payload: a refused one leaves the card file as it was. More rounds through
// STATE_FUZZ_ITERATIONS.
TEST_F(CardSectionTest, DamagedPayloadsNeverTouchTheCardWhenRefused) {
    game->memcard.restoreScanCursor("B*", 3);
    const Bytes good = save();
    const char* text = std::getenv("STATE_FUZZ_ITERATIONS");
    const int rounds = text != nullptr ? std::max(1, std::atoi(text)) : 40;
    for (int i = 0; i < rounds; ++i) {
        std::mt19937_64 random(static_cast<std::uint64_t>(i) + 1);
        Bytes bytes = good;
        // Damage the small fields after the image, or every eighth round any byte of the payload.
        const std::size_t from = i % 8 == 0 ? 0 : kDescriptorsAt;
        const std::size_t at = from + random() % (bytes.size() - from);
        if (random() % 3 == 0)
            bytes.resize(at);
        else
            bytes[at] = static_cast<std::uint8_t>(random());
        const Bytes cardBefore = fileBytes(cardPath);
        std::string error;
        if (load(bytes, error)) continue;
        EXPECT_FALSE(error.empty()) << "seed " << i + 1;
        EXPECT_EQ(fileBytes(cardPath), cardBefore) << "seed " << i + 1 << ": " << error;
    }
}

} // namespace
} // namespace zentrix::test
