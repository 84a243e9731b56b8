// The owner ledger: which words a store books, interning and the port cache, writers across code-image
// changes, the full writer table, clear, and the writers the machine's store paths book.
#include "guest_fixture.h"
#include "psx/present/owner_ledger.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using psx::cpu::ExecutableWriteSource;
using psx::present::GuestWriter;
using psx::present::OwnerLedger;
using psx::present::WriterKind;
using zentrix::test::GuestMachine;
using zentrix::test::LogCapture;

// Makes the code running now another writer: a new function entry on the latch.
void enterFunction(Core& core, std::uint32_t entry) {
    // The pushed entry becomes the function of the next writer interned. Nothing here pops it, so
    // a test that wants the earlier writer back has to reset the latch depth itself.
    core.guestWriterLatch.push({entry, 0x80010008});
}

// Each case books one span, then asks for the id of the running code and expects that id at the
// booked probes and 0 at the others. Ownership is kept per word of RAM, so a probe may use another
// segment, another mirror or an unaligned address of the same word.
TEST(OwnerLedger, BooksTheWordsAStoreCovers) {
    struct Case {
        const char* name;
        GuestSpan span;
        std::vector<std::uint32_t> booked; // probe addresses whose owner is the store's writer
        std::vector<std::uint32_t> untouched;
    };
    // The KSEG1 half at 0xA0001006 covers bytes 0x1006 and 0x1007, which lie in word 0x1004. The
    // block at 0x80001002 runs to 0x1009, so it touches words 0x1000, 0x1004 and 0x1008. The
    // mirror 0x80601000 folds to 0x1000 in 2 MB of RAM. A span that would run over the end of a
    // mirror books nothing: neither the last word nor word 0 gets an owner.
    const Case cases[] = {
        {"KSEG0 word", {0x80001000, 4}, {0x80001000, 0x00001003, 0xA0001000, 0x80201000}, {0x80001004}},
        {"KUSEG byte", {0x00001002, 1}, {0x80001000}, {0x80001004}},
        {"KSEG1 half", {0xA0001006, 2}, {0x80001004}, {0x80001000, 0x80001008}},
        {"a mirror", {0x80601000, 4}, {0x80001000}, {}},
        {"a block across words", {0x80001002, 8}, {0x80001000, 0x80001004, 0x80001008}, {0x8000100C}},
        {"the last word of RAM", {0x801FFFFC, 4}, {0x801FFFFC}, {}},
        {"length 0", {0x80001000, 0}, {}, {0x80001000}},
        {"across the end of a mirror", {0x801FFFFE, 4}, {}, {0x801FFFFC, 0x80000000}},
        {"scratchpad", {0x1F800000, 4}, {}, {0x80000000}},
        {"I/O", {0x1F801810, 4}, {}, {0x80001810}},
        {"expansion", {0x1F000000, 4}, {}, {0x80000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestMachine m;
        OwnerLedger& ledger = m.core().ownerLedger;
        ledger.noteStore(c.span);
        // The latch has not moved since noteStore, so asking for a guest writer gives the id the
        // store was booked under. Entering a function between the two calls would give a different
        // id.
        const std::uint32_t id = ledger.port(WriterKind::guest); // the code that stored is still running
        for (std::uint32_t address : c.booked)
            EXPECT_EQ(ledger.ownerOf(address), id) << std::hex << address;
        for (std::uint32_t address : c.untouched)
            EXPECT_EQ(ledger.ownerOf(address), 0u) << std::hex << address;
        // The span's own address must agree as well. For scratchpad, I/O and expansion this shows
        // that ownerOf answers 0 for addresses outside RAM.
        EXPECT_EQ(ledger.ownerOf(c.span.address), c.booked.empty() ? 0u : id);
    }
}

TEST(OwnerLedger, InternsWritersInOrderOfFirstAppearance) {
    GuestMachine m;
    Core& core = m.core();
    OwnerLedger& ledger = core.ownerLedger;
    // Id 0 means no owner, so writer ids start at 1 and looking up 0 gives null.
    EXPECT_EQ(ledger.writer(0), nullptr);
    // The Game's own start-up stores made the first writer.
    const std::uint32_t first = ledger.port(WriterKind::guest);
    EXPECT_EQ(ledger.port(WriterKind::guest), first) << "the cache answers";
    // Both pushes change what identifies a guest writer: the function from the latch and the
    // dispatched entry from the call attribution. The id answered just before must not be answered
    // again.
    enterFunction(core, 0x80012000);
    core.guestCallAttribution.push(0x80011000);
    const std::uint32_t second = ledger.port(WriterKind::guest);
    // The kind is part of a writer's identity, so DMA and GP0 port writes made under the same
    // function get ids of their own.
    const std::uint32_t dma = ledger.port(WriterKind::blockDma);
    const std::uint32_t port = ledger.port(WriterKind::gp0Port);
    EXPECT_EQ((std::vector<std::uint32_t>{first, second, dma, port}), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    const GuestWriter* w = ledger.writer(second);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->kind, WriterKind::guest);
    EXPECT_EQ(w->function, 0x80012000u);
    EXPECT_EQ(w->dispatched, 0x80011000u);
    // Four writers exist, so 5 is the first id past the table and gives null.
    EXPECT_EQ(ledger.writer(5), nullptr);
    EXPECT_EQ(ledger.writer(1)->function, 0u);
    // Back to the first writer: its block's memo still answers with it, and nothing new is interned.
    core.guestWriterLatch.setDepth(0);
    // The dispatched entry has to be popped as well as the latch, because it belongs to the
    // writer's identity. With it left in place, the lookup would not match the first writer.
    core.guestCallAttribution.pop();
    EXPECT_EQ(ledger.port(WriterKind::guest), first);
    EXPECT_EQ(ledger.writerCount(), 4u);
    // A dispatched-entry stack deeper than 256 names no entry.
    for (int i = 0; i < 257; ++i)
        core.guestCallAttribution.push(0x80011000);
    // The 257 pushes make the stack one deeper than the limit, so the writer is recorded with
    // dispatched 0 although every push named 0x80011000.
    EXPECT_EQ(ledger.writer(ledger.port(WriterKind::guest))->dispatched, 0u);

    EXPECT_STREQ(psx::present::writerKindName(WriterKind::guest), "guest");
    EXPECT_STREQ(psx::present::writerKindName(WriterKind::blockDma), "block-dma");
    EXPECT_STREQ(psx::present::writerKindName(WriterKind::gp0Port), "mmio-gp0");
    EXPECT_STREQ(psx::present::writerKindName(WriterKind::imageLoad), "load-image");
    // A value without a name gives a printable "?", so the result can go straight into a message.
    EXPECT_STREQ(psx::present::writerKindName(static_cast<WriterKind>(4)), "?");
}

// The latch stays on one block throughout while the image catalog changes around it, so a
// difference in id can come only from the image found at that block.
TEST(OwnerLedger, TheSameAddressesInAnotherCodeImageAreAnotherWriter) {
    GuestMachine m;
    Core& core = m.core();
    OwnerLedger& ledger = core.ownerLedger;
    psx::cpu::ImageCatalog& catalog = core.imageCatalog();
    const std::uint32_t before = ledger.writerCount();
    const psx::cpu::ImageIdentity overlay = catalog.activate("overlay", {0x20000, 0x30000}, 1);
    // Block 0x80020100 is physical address 0x20100, inside the overlay's range 0x20000 to 0x30000,
    // so the writer interned next carries that overlay's identity.
    core.guestWriterLatch.enterBlock(0x80020100, 0, core.regs.r, 0);
    const std::uint32_t id = ledger.port(WriterKind::guest);
    EXPECT_EQ(ledger.writer(id)->image, overlay);
    // Another image elsewhere changes the revision, not the image at the block: still the same writer.
    catalog.activate("elsewhere", {0x40000, 0x50000}, 2);
    EXPECT_EQ(ledger.port(WriterKind::guest), id);
    // A new overlay at the same addresses: a new writer.
    catalog.deactivate(overlay);
    const psx::cpu::ImageIdentity next = catalog.activate("overlay2", {0x20000, 0x30000}, 3);
    // No block was entered since the last lookup, so an id remembered for the block alone would be
    // stale here. The lookup has to notice the catalog change and find the new image.
    const std::uint32_t again = ledger.port(WriterKind::guest);
    EXPECT_NE(again, id);
    EXPECT_EQ(ledger.writer(again)->image, next);
    // Two writers were added, one for each overlay at the block. The image activated elsewhere
    // added none.
    EXPECT_EQ(ledger.writerCount(), before + 2);
}

TEST(OwnerLedger, TheWriterTableHoldsTheFirst65536Writers) {
    GuestMachine m;
    OwnerLedger& ledger = m.core().ownerLedger;
    // The capture must exist before the table overflows, since the message is logged at that
    // moment.
    LogCapture log;
    // Start-up has already interned writers, so the loop fills only what is left and expects ids
    // to continue from this count.
    const std::uint32_t held = ledger.writerCount();
    for (std::uint32_t i = 0; i < OwnerLedger::kMaxWriters - held; ++i)
        ASSERT_EQ(ledger.intern({WriterKind::guest, 0x80010000 + 4 * i, 0, 0, {}, 0}), held + i + 1);
    EXPECT_EQ(ledger.intern({WriterKind::guest, 0x80010000, 0, 0, {}, 0}), held + 1) << "known writers still answer";
    // The filling loop stays below 0x80050000 (65536 steps of 4 from 0x80010000), so these two
    // addresses are new. A full table answers 1 for them, and two refusals still produce one log
    // line.
    EXPECT_EQ(ledger.intern({WriterKind::guest, 0x80090000, 0, 0, {}, 0}), 1u);
    EXPECT_EQ(ledger.intern({WriterKind::guest, 0x80090004, 0, 0, {}, 0}), 1u);
    EXPECT_EQ(log.count("65536 writers interned; later writers are reported as the first"), 1u);
    EXPECT_EQ(ledger.writerCount(), OwnerLedger::kMaxWriters);
}

// Owners are per-word state and are dropped, while writer records stay, so an id kept from before
// the clear can still be looked up.
TEST(OwnerLedger, ClearForgetsOwnersButNotWriters) {
    GuestMachine m;
    Core& core = m.core();
    OwnerLedger& ledger = core.ownerLedger;
    enterFunction(core, 0x80012000);
    core.mem_w32(0x80001000, 1, ExecutableWriteSource::cpu);
    const std::uint32_t id = ledger.ownerOf(0x80001000);
    // Without an owner here, the later check for 0 would pass even if clear did nothing.
    ASSERT_NE(id, 0u);
    ledger.clear();
    EXPECT_EQ(ledger.ownerOf(0x80001000), 0u);
    ASSERT_NE(ledger.writer(id), nullptr);
    EXPECT_EQ(ledger.writer(id)->function, 0x80012000u);
    EXPECT_EQ(core.guestWriterLatch.currentFunction(), 0u) << "the latch is reset";
    EXPECT_EQ(core.guestWriterLatch.currentBlock(), 0u);
}

TEST(OwnerLedger, TheMachineBooksItsStoresAndNamesItsPortWriters) {
    GuestMachine m;
    Core& core = m.core();
    OwnerLedger& ledger = core.ownerLedger;
    enterFunction(core, 0x80012000);
    core.mem_w8(0x80002001, 1, ExecutableWriteSource::cpu);
    // Eight bytes from 0x80002010 cover words 0x2010 and 0x2014 and end before 0x2018. The source
    // differs from the byte store's, yet both get the same id, because the writer comes from the
    // running code and not from the write source.
    core.mem_write(0x80002010, std::vector<std::uint8_t>(8, 0), ExecutableWriteSource::mapped_store);
    const std::uint32_t id = ledger.ownerOf(0x80002000);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(ledger.writer(id)->function, 0x80012000u);
    EXPECT_EQ(ledger.ownerOf(0x80002014), id);
    EXPECT_EQ(ledger.ownerOf(0x80002018), 0u);
    // A GP0 port write is a "mmio-gp0" writer.
    core.mem_w32(0x1F801810, 0xE1000000, ExecutableWriteSource::cpu);
    // The port store leaves no owner on a RAM word to read back, so the writer table is searched.
    // Ids run from 1 to writerCount inclusive, which keeps each lookup non-null.
    bool portWriter = false;
    for (std::uint32_t i = 1; i <= ledger.writerCount(); ++i)
        portWriter |= ledger.writer(i)->kind == WriterKind::gp0Port;
    EXPECT_TRUE(portWriter);
}

} // namespace
