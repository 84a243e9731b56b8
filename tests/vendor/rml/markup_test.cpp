// Reading markup: the form's document, a document without an rml root, the inner markup round trip (a
// sheet's text set by code too), entities, the depth and size limits, and a fuzz loop over broken
// documents and sheets.
#include "rml_documents.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace {

using rml_test::LayerScope;

// Joins the text of the direct children only. Text inside a nested element is left out, so a
// caller has to pass the element that holds the text itself.
std::string textOf(Rml::Element* element) {
    std::string out;
    for (int i = 0; i < element->GetNumChildren(); ++i)
        if (auto* text = dynamic_cast<Rml::ElementText*>(element->GetChild(i))) out += text->GetText();
    return out;
}

TEST(RmlMarkup, FormDocumentParsesAndEveryIdIsFound) {
    LayerScope layer;
    // Holds all five characters that escapeRml replaces, so the title has to survive escaping and
    // decoding both in the head and in the h1.
    const std::string title = "Report & <bug> \"now\" it's";
    Rml::Context* context = Rml::CreateContext("form", {1280, 720});
    ASSERT_NE(context, nullptr);
    zentrix::test::LogCapture warnings(tallow::Level::warn);
    Rml::ElementDocument* document = context->LoadDocumentFromMemory(
        rml_test::formDocument(title, "Fira \"Sans\" & co", rml_test::sampleAttachments()), "/drafts/x/bug-report.rml");
    ASSERT_NE(document, nullptr);
    // The message after << is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(warnings.lines.empty()) << warnings.lines.front();
    EXPECT_EQ(document->GetTitle(), title);
    EXPECT_EQ(document->GetSourceURL(), "/drafts/x/bug-report.rml");
    for (const char* id : {"panel", "pictures", "summary", "description", "attached", "error", "actions", "hint",
                           "cancel", "save"})
        EXPECT_NE(document->GetElementById(id), nullptr) << id;
    // The h1 is the first thing formDocument puts inside the panel, which is why the first child
    // is the heading.
    EXPECT_EQ(textOf(document->GetElementById("panel")->GetFirstChild()), title);
    Rml::ElementList pictures;
    document->GetElementsByClassName(pictures, "picture");
    // Three of the five sample attachments are pictures; the other two end up in the attached line
    // checked below.
    ASSERT_EQ(pictures.size(), 3u);
    Rml::ElementList captions;
    document->GetElementsByClassName(captions, "caption");
    ASSERT_EQ(captions.size(), 3u);
    EXPECT_EQ(textOf(captions[0]), "Fire & <Ice> \"quoted\" it's");
    Rml::Element* image = document->QuerySelector(".picture img");
    ASSERT_NE(image, nullptr);
    // The attribute comes back as it was written in the markup, not joined to the directory of the
    // source URL.
    EXPECT_EQ(image->GetAttribute("src", ""), "screen.png");
    Rml::Element* summary = document->GetElementById("summary");
    EXPECT_EQ(summary->GetTagName(), "input");
    EXPECT_EQ(summary->GetAttribute("maxlength", ""), "200");
    EXPECT_TRUE(summary->IsClassSet("text"));
    // The second entry has an empty label, so its file name stands in for it.
    EXPECT_EQ(textOf(document->GetElementById("attached")), "Also attached: Pad recording from boot, memcard.mcr");
    // The markup writes the dot as &#183;, which is decoded to the two UTF-8 bytes C2 B7.
    EXPECT_EQ(textOf(document->GetElementById("hint")), "Esc cancel \xC2\xB7 Ctrl+Enter save");
    // The sheet carries this name with &quot; and &amp; inside its quotes, so the entities must be
    // decoded by the time the value is computed.
    EXPECT_EQ(document->GetComputedValues().font_family, "Fira \"Sans\" & co");
}

TEST(RmlMarkup, DocumentWithoutRmlRootIsRefused) {
    LayerScope layer;
    Rml::Context* context = Rml::CreateContext("c", {100, 100});
    zentrix::test::LogCapture warnings(tallow::Level::warn);
    EXPECT_EQ(context->LoadDocumentFromMemory("<body><p>x</p></body>"), nullptr);
    EXPECT_TRUE(warnings.contains("no <rml> element"));
    EXPECT_EQ(context->GetNumDocuments(), 0);
}

// The round trip compares bytes, so the cases need the escaping the layer itself writes. EncodeRml
// leaves an apostrophe alone, while escapeRml would turn it into &#39; and the output would
// differ.
std::string textMarkup(const std::string& text) { return Rml::StringUtilities::EncodeRml(text); }

// Label and value are escaped here, but the reference goes into the attribute as given, so it must
// not hold a quote, an ampersand or an angle bracket.
std::string selectButton(const char* attribute, const std::string& reference, const std::string& label,
                         const std::string& value) {
    return "<select-button " + std::string(attribute) + "=\"" + reference + "\"><key>" + textMarkup(label) +
           "</key><value>" + textMarkup(value) + "</value></select-button>";
}

// The markup has to be in exactly the form GetInnerRML writes: double quotes around attributes, an
// image closed with a slash, the dot as raw UTF-8 rather than as a number. The name becomes part
// of the test's name, so it must be unique and use only letters, digits and underscores.
struct InnerCase {
    const char* name;
    std::string markup;
};

std::vector<InnerCase> innerCases() {
    std::string debug_pane = "<div class=\"section-heading\">Warp</div>" +
                             selectButton("adjust", "debug:warp:0", "Stage", "Harbour & <Docks>") +
                             selectButton("action", "debug:warp", "Go", "") +
                             "<div class=\"section-heading spaced\">Camera &quot;free&quot;</div>"
                             "<div class=\"readout\" id=\"debug_readout_0\"></div>" +
                             selectButton("adjust", "debug:03:1", "speed", "0x1F") +
                             selectButton("action", "debug:3", "Move the camera \xe2\x86\x92 it's free", "");
    std::string about = "<p>Kestrava (SLUS-00000)</p><p class=\"hint\">Kestrava, a native port on zentrix</p>"
                        "<p class=\"hint\">Line with &lt;angle&gt; &amp; \xc2\xb7 dot</p><p class=\"hint\">Build 0.1.0</p>";
    std::string rows = "<div class=\"row provided\"><span class=\"mark\"></span><span class=\"label\">Game disc "
                       "&amp; &lt;image&gt;</span></div><div class=\"row\"><span class=\"mark\"></span><span "
                       "class=\"label\">Memory card</span></div>";
    std::string settings = "<div class=\"section-heading spaced\">Enhancements</div>"
                           "<select-button adjust=\"title:co-op\"><key>Player &quot;two&quot;</key><value></value>"
                           "</select-button>";
    return {
        {"escaped_text", textMarkup("a < b & \"c\" > 'd' \xe2\x80\x94 done")},
        {"plain_text", "render 1280x720 \xc2\xb7 window 1280x720 \xc2\xb7 internal 2x"},
        {"empty", ""},
        {"debug_pane", debug_pane},
        {"no_debug_routes", "<p class=\"hint\">This title declares no debug routes.</p>"},
        {"about", about},
        {"setup_rows", rows},
        {"title_settings", settings},
        {"self_closing", "<div class=\"picture\"><img src=\"a &amp; b.png\"/><span class=\"caption\">x</span></div>"},
        {"whitespace_between_tags", "\n  <p>one</p>\n  <p>two</p>\n"},
        // A sheet's text is read as it stands, entities and all, so it is written back as it stands.
        {"style_element", "<style>p { font-family: \"A &amp; B\"; } /* a < b & c > d */</style><p>x &amp; y</p>"},
    };
}

class RmlInnerRml : public ::testing::TestWithParam<InnerCase> {};

// Runs once for each case. The target starts with the text "old", so the empty case also proves
// that setting nothing clears what was there.
TEST_P(RmlInnerRml, GetAfterSetGivesTheSameBytes) {
    LayerScope layer;
    Rml::Context* context = Rml::CreateContext("c", {640, 480});
    Rml::ElementDocument* document = context->LoadDocumentFromMemory("<rml><body><div id=\"target\">old</div></body></rml>");
    ASSERT_NE(document, nullptr);
    Rml::Element* target = document->GetElementById("target");
    zentrix::test::LogCapture warnings(tallow::Level::warn);
    target->SetInnerRML(GetParam().markup);
    EXPECT_EQ(target->GetInnerRML(), GetParam().markup);
    EXPECT_TRUE(warnings.lines.empty());
    // A second write of what is already there is what set_markup skips.
    target->SetInnerRML(target->GetInnerRML());
    EXPECT_EQ(target->GetInnerRML(), GetParam().markup);
}

// The cases are built while the tests are being registered, before a LayerScope exists, so
// textMarkup has to work without an initialised layer.
INSTANTIATE_TEST_SUITE_P(Shapes, RmlInnerRml, ::testing::ValuesIn(innerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RmlMarkup, TextMarkupEscapingCase) {
    const std::string text = "a<b&\"c\">'";
    EXPECT_EQ(Rml::StringUtilities::EncodeRml(text), "a&lt;b&amp;&quot;c&quot;&gt;'");
    // Decoding makes a single pass: &amp;amp; becomes &amp; and is not read again. &#x2192;
    // becomes the bytes E2 86 92. A code of zero, an unknown name and a lone ampersand at the end
    // stay as they are written.
    EXPECT_EQ(Rml::StringUtilities::DecodeRml("&#39;&#183;&#x2192;&#0;&bogus;&amp;amp;&"),
              "'\xc2\xb7\xe2\x86\x92&#0;&bogus;&amp;&");
}

TEST(RmlMarkup, StyleTextSetByCodeStillClosesItsElement) {
    LayerScope layer;
    Rml::Context* context = Rml::CreateContext("c", {640, 480});
    Rml::ElementDocument* document = context->LoadDocumentFromMemory("<rml><body><style>p{}</style></body></rml>");
    ASSERT_NE(document, nullptr);
    // The document stands for the body element, so its first child is the first thing inside the
    // body tag.
    Rml::Element* style = document->GetFirstChild();
    ASSERT_EQ(style->GetTagName(), "style");
    // SetText bypasses the parser, so the text can hold a closing tag that markup could never put
    // inside a style element. The cast relies on the sheet's text being the element's first child.
    static_cast<Rml::ElementText*>(style->GetFirstChild())->SetText("a{} </style><p>b</p> & </style");
    const std::string written = document->GetInnerRML();
    // Only the < of each "</style" is escaped, even where no > follows; the p tags and the bare
    // ampersand stay. Escaping everything would change the sheet, since its text is not decoded
    // when read.
    EXPECT_EQ(written, "<style>a{} &lt;/style><p>b</p> & &lt;/style</style>");
    document->SetInnerRML(written);
    // Had the first "</style>" been written unescaped, it would have ended the element early and
    // the p would have become a second child.
    ASSERT_EQ(document->GetNumChildren(), 1);
    EXPECT_EQ(document->GetInnerRML(), written);
}

// Gives both random loops their number of seeds. The environment variable wins over the argument,
// and a value that strtoul cannot read counts as 0, in which case the loops run no seed.
unsigned seedCount(unsigned ci_count) {
    if (const char* env = std::getenv("ZENTRIX_RML_SEEDS")) return static_cast<unsigned>(std::strtoul(env, nullptr, 10));
    return ci_count;
}

TEST(RmlMarkup, DecodeUndoesEncodeOverRandomBytes) {
    for (unsigned seed = 1; seed <= seedCount(200); ++seed) {
        // Each seed gets a fresh generator, so the seed named in a failure message is enough to
        // rebuild the failing string.
        std::mt19937 rng(seed);
        // The length runs from 0 to 63, so empty strings are covered too.
        std::string s(rng() % 64, '\0');
        // Bias towards the bytes that matter: '&', '<', '>', '"', '\'', '#', ';', 'x', digits and the
        // letters of the named entities.
        static constexpr char kHot[] = "&<>\"'#;x0123456789amplgtquo";
        // The minus one keeps the literal's terminator out of the choice. The other half of the
        // draws can be any byte, including zero and bytes that are not valid UTF-8.
        for (auto& c : s) c = (rng() % 2) ? kHot[rng() % (sizeof(kHot) - 1)] : static_cast<char>(rng() & 0xFF);
        ASSERT_EQ(Rml::StringUtilities::DecodeRml(Rml::StringUtilities::EncodeRml(s)), s) << "seed " << seed;
    }
}

// A leaf counts as 1 and text nodes count as levels, so a body holding a div holding text gives 3.
// It recurses once per level and therefore depends on the tree being bounded.
int depthOf(const Rml::Element* element) {
    int deepest = 0;
    for (int i = 0; i < element->GetNumChildren(); ++i) deepest = std::max(deepest, depthOf(element->GetChild(i)));
    return deepest + 1;
}

TEST(RmlMarkup, DeepNestingIsBoundedWithOneWarning) {
    LayerScope layer;
    Rml::Context* context = Rml::CreateContext("c", {640, 480});
    std::string rml = "<rml><body>";
    // Far more levels are opened than the bound checked below allows, and the closing tags still
    // match, so depth is the only thing wrong with the document.
    for (int i = 0; i < 5000; ++i) rml += "<div>";
    rml += "x";
    for (int i = 0; i < 5000; ++i) rml += "</div>";
    rml += "</body></rml>";
    zentrix::test::LogCapture warnings(tallow::Level::warn);
    Rml::ElementDocument* document = context->LoadDocumentFromMemory(rml);
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(warnings.count("nested deeper than"), 1u);
    // The total is checked as well as the matching count, so thousands of dropped levels may not
    // produce a line each or warnings of another kind.
    EXPECT_EQ(warnings.lines.size(), 1u);
    EXPECT_LE(depthOf(document), Rml::kMaxElementDepth + 2);
    context->Update();
}

TEST(RmlMarkup, OversizedDocumentIsRefusedWithOneWarning) {
    LayerScope layer;
    Rml::Context* context = Rml::CreateContext("c", {640, 480});
    // The text alone is as long as the limit, so the tags around it push the document just past
    // it.
    std::string rml = "<rml><body>" + std::string(Rml::kMaxMarkupBytes, 'a') + "</body></rml>";
    zentrix::test::LogCapture warnings(tallow::Level::warn);
    EXPECT_EQ(context->LoadDocumentFromMemory(rml), nullptr);
    EXPECT_EQ(warnings.lines.size(), 1u);
    EXPECT_TRUE(warnings.contains("is refused: the limit is"));
}

// Fragments the fuzz loop splices, mutates and cuts: tags, attributes, entities, sheet syntax.
const char* const kMarkupPieces[] = {
    "<div>", "</div>", "<p class=\"a b\">", "</p>", "<span id=\"s\">", "</span>", "<img src=\"x.png\"/>", "text",
    "&amp;", "&#183;", "&#x110000;", "&", "<", ">", "\"", "<!-- c -->", "<!--", "</", "<a b=\"c", "<a b=c>",
    "<input type=\"text\"/>", "<style>p{color:#fff}</style>", "</body>", "<select-button adjust=\"x\">", " ",
};
// Mixes valid rules with unclosed blocks and comments, stray punctuation, unknown properties and
// numbers out of range, such as 1e40, which is more than a float can hold.
const char* const kSheetPieces[] = {
    "p { color: #123; }", "@media (max-width: 100dp) { p { display: none; } }", "#a .b:hover { width: 5em }",
    "{", "}", ";", ":", "@media (", "@import x;", "/* c", "*/", "div, p { margin: 1px 2px 3px 4px; }",
    "x { foo: bar }", "p { width: 1e40px }", "p { font-size: -3dp }", "@media (max-height: 2px) and (max-width: 1px) {",
    "a > b { color: #fff }", "p{border:1dp #fff}", "q { padding: 1 2 3 4 5 }",
};

TEST(RmlMarkup, FuzzedDocumentsAndSheetsNeverCrash) {
    LayerScope layer;
    Rml::Context* context = Rml::CreateContext("fuzz", {320, 240});
    zentrix::test::LogCapture quiet;
    for (unsigned seed = 1; seed <= seedCount(150); ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        // The order of the draws below is part of what a seed means: adding, removing or moving a
        // call to rng changes the document every seed stands for.
        std::mt19937 rng(seed);
        std::string sheet;
        // The count is drawn once, in the loop's first clause; drawn in the condition it would
        // change on every step.
        for (int i = 0, n = static_cast<int>(rng() % 12); i < n; ++i)
            sheet += kSheetPieces[rng() % std::size(kSheetPieces)];
        std::string body;
        for (int i = 0, n = static_cast<int>(rng() % 60); i < n; ++i)
            body += kMarkupPieces[rng() % std::size(kMarkupPieces)];
        std::string rml = "<rml><head><style>" + sheet + "</style></head><body>" + body + "</body></rml>";
        // Makes up to three changes, each a cut with a chance of about one in three and otherwise
        // one overwritten byte. A cut at 0 empties the string, and the check in the condition then
        // stops the loop before a remainder by zero.
        for (int i = 0, n = static_cast<int>(rng() % 4); i < n && !rml.empty(); ++i) {
            std::size_t at = rng() % rml.size();
            if (rng() % 3 == 0) rml.resize(at);
            else rml[at] = static_cast<char>(rng() & 0xFF);
        }
        // The layer reads a fresh string whose block holds only the text and its terminator (a cut `rml`
        // keeps its spare room), so a read beyond the terminator is an AddressSanitizer report.
        std::unique_ptr<char[]> exact(new char[rml.size()]);
        std::copy(rml.begin(), rml.end(), exact.get());
        Rml::ElementDocument* document = context->LoadDocumentFromMemory(std::string(exact.get(), rml.size()));
        // Null is an accepted outcome, for instance when a cut or a changed byte ruins the root
        // tag.
        if (!document) continue;
        document->SetPseudoClass("hover", true);
        // The ratio goes through 2, 3 and 1 as the seed rises, so dp lengths are worked out again
        // at different scales.
        context->SetDensityIndependentPixelRatio(1.f + static_cast<float>(seed % 3));
        context->Update();
        // The broken source need not come back byte for byte. What must hold is that the layer's
        // own output, once parsed, is written out the same again.
        std::string inner = document->GetInnerRML();
        document->SetInnerRML(inner);
        EXPECT_EQ(document->GetInnerRML(), inner);
        Rml::ElementList found;
        document->QuerySelectorAll(found, "div p, span#s, .a");
        document->Close();
        // Close alone leaves the document in the context; this Update removes it, which the count
        // of zero after the loop depends on.
        context->Update();
    }
    EXPECT_EQ(context->GetNumDocuments(), 0);
}

} // namespace
