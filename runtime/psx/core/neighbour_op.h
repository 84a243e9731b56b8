#pragma once
// Operations of neighbouring subsystems that the machine calls before those subsystems are built.
//
// Such an operation is declared in the header where its subsystem lives, marked with ZENTRIX_NEIGHBOUR_OP.
// The mark makes the declaration weak, so the program links without a definition: the capability is
// absent, not stubbed, and nothing in the product reaches it until the owning subsystem defines it. Tests
// link doubles (tests/support). The subsystem that defines an operation removes the mark from its
// declaration, so that static archives pull its definition in as usual.
#define ZENTRIX_NEIGHBOUR_OP [[gnu::weak]]
