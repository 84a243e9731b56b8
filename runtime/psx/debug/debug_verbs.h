#pragma once
// The handlers of the shared verb table, one function per verb, defined beside the verbs they serve
// (machine_verbs.cpp: memory, CPU, store watch, logging and settings, counters, states, session, menu;
// input_verbs.cpp: pad buttons, the pad recording, and keyboard, text, mouse, gamepad and touch events;
// capture_verbs.cpp: owners, render path and resolution, the fault latch, shots, VRAM, the RAM dump, sound,
// XA, scene and display listings, ordering-table attribution and position).
// Only the table in debug_commands.cpp refers to them.
#include "psx/debug/debug_commands.h"

#include <string>
#include <string_view>

namespace psx::debug::verbs {

using Call = DebugCommands::Call;

// The console writes files only below scratch/ of the working directory: true when `path` is relative,
// starts with scratch/ and goes on past it, does not end in a slash, holds no ".." part and reaches its
// end through no link beneath scratch/; otherwise one reply line, "<verb> REFUSED: <why>", and false.
// A "." part is no step past scratch/ for the link check but counts as one here, so "scratch/." passes.
// Nothing is created or opened for writing here.
bool consoleFile(const Call& call, std::string_view verb, const std::string& path);

void read(const Call& call);
void readWords(const Call& call);
void write8(const Call& call);
void write16(const Call& call);
void write32(const Call& call);
void callGuest(const Call& call);
void registers(const Call& call);
void watch(const Call& call);
void unwatch(const Call& call);
void hits(const Call& call);
void press(const Call& call);
void release(const Call& call);
void hold(const Call& call);
void tap(const Call& call);
void padrec(const Call& call);
void debugChannels(const Call& call);
void cvars(const Call& call);
void cvar(const Call& call);
void guestCounters(const Call& call);
void owners(const Call& call);
void renderPath(const Call& call);
void gpuFault(const Call& call);
void setIres(const Call& call);
void shot(const Call& call);
void vkShot(const Call& call);
void presentShot(const Call& call);
void preseq(const Call& call);
void vram(const Call& call);
void vramRaw(const Call& call);
void vramPixels(const Call& call);
void dumpRam(const Call& call);
void wav(const Call& call);
void spu(const Call& call);
void xaDump(const Call& call);
void scene(const Call& call);
void display(const Call& call);
void otAttr(const Call& call);
void otWhere(const Call& call);
void state(const Call& call);
void session(const Call& call);
void menu(const Call& call);
void key(const Call& call);
void text(const Call& call);
void mouse(const Call& call);
void gamepad(const Call& call);
void touch(const Call& call);

} // namespace psx::debug::verbs
