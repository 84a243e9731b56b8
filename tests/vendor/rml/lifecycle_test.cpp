// Bringing the layer up and down: twice in one process, contexts by name, documents closed and unloaded,
// and a document read through the file interface.
#include "rml_documents.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

TEST(RmlLifecycle, InitialiseShutdownInitialiseAgain) {
    // This runs before the test's first Initialise, so the null comes from the layer being down;
    // the same kind of call succeeds a few lines further on.
    EXPECT_EQ(Rml::CreateContext("early", {10, 10}), nullptr);
    // The second round reuses the same context names, so a context that survived the first
    // Shutdown would make CreateContext fail as a duplicate.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The layer keeps a pointer to this local, so it has to live until Shutdown, after which
        // GetFileInterface is expected to give null.
        Rml::DefaultFileInterface files;
        Rml::SetFileInterface(&files);
        ASSERT_TRUE(Rml::Initialise());
        EXPECT_FALSE(Rml::Initialise());
        EXPECT_EQ(Rml::GetFileInterface(), &files);
        Rml::Context* setup = Rml::CreateContext("setup", {640, 480});
        ASSERT_NE(setup, nullptr);
        EXPECT_EQ(Rml::CreateContext("setup", {640, 480}), nullptr);
        EXPECT_EQ(Rml::CreateContext("", {640, 480}), nullptr);
        // A size of zero by zero and a # in the name are both accepted; only an empty or a taken
        // name is refused here.
        Rml::Context* menu = Rml::CreateContext("zentrix_menu#1", {0, 0});
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(Rml::GetContext("setup"), setup);
        EXPECT_EQ(Rml::GetNumContexts(), 2);
        Rml::ElementDocument* document = setup->LoadDocumentFromMemory(
            rml_test::formDocument("Report a bug", "Fira Sans", rml_test::sampleAttachments()));
        ASSERT_NE(document, nullptr);
        document->Show(Rml::ModalFlag::Modal, Rml::FocusFlag::Document, Rml::ScrollFlag::Auto);
        EXPECT_TRUE(document->IsModal());
        menu->LoadDocumentFromMemory("<rml><body id=\"menu\"><pane/></body></rml>");
        EXPECT_NE(menu->GetDocument("menu"), nullptr);
        EXPECT_TRUE(Rml::RemoveContext("zentrix_menu#1"));
        EXPECT_FALSE(Rml::RemoveContext("zentrix_menu#1"));
        Rml::Shutdown();
        EXPECT_FALSE(Rml::IsInitialised());
        // This context was never removed and still held a modal document, so Shutdown itself has
        // to take both down.
        EXPECT_EQ(Rml::GetContext("setup"), nullptr);
        EXPECT_EQ(Rml::GetFileInterface(), nullptr);
    }
}

TEST(RmlLifecycle, ClosedDocumentGoesAtTheNextUpdate) {
    rml_test::LayerScope layer;
    Rml::Context* context = Rml::CreateContext("c", {640, 480});
    Rml::ElementDocument* a = context->LoadDocumentFromMemory("<rml><body id=\"a\"><p>a</p></body></rml>");
    Rml::ElementDocument* b = context->LoadDocumentFromMemory("<rml><body id=\"b\"><p>b</p></body></rml>");
    ASSERT_TRUE(a && b);
    a->Show();
    EXPECT_TRUE(a->IsVisible());
    a->Close();
    // Close hides the document at once but leaves it in the list, so the count stays 2 until
    // Update drops it and b moves to index 0.
    EXPECT_EQ(context->GetNumDocuments(), 2);
    EXPECT_FALSE(a->IsVisible());
    context->Update();
    EXPECT_EQ(context->GetNumDocuments(), 1);
    EXPECT_EQ(context->GetDocument(0), b);
    context->UnloadAllDocuments();
    EXPECT_EQ(context->GetNumDocuments(), 0);
}

TEST(RmlLifecycle, DocumentFromAFileThroughTheFileInterface) {
    // Declared ahead of the layer, the directory is destroyed after Shutdown, since locals go in
    // reverse order.
    zentrix::test::TempDir dir;
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before LoadDocument reads it.
    std::ofstream(dir.path() / "menu.rml") << "<rml><head><title>Menu</title></head><body><tab-bar/></body></rml>";
    rml_test::LayerScope layer;
    Rml::Context* context = Rml::CreateContext("c", {640, 480});
    Rml::ElementDocument* document = context->LoadDocument((dir.path() / "menu.rml").string());
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->GetTitle(), "Menu");
    EXPECT_NE(document->QuerySelector("tab-bar"), nullptr);
    EXPECT_EQ(context->LoadDocument((dir.path() / "missing.rml").string()), nullptr);
}

} // namespace
