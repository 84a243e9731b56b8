// The device cores' state walk: each core describes its state as a table of named entries and hands it to
// EMUSS_StateAction, which appends the entries to a growable byte stream as one named chunk, or finds the
// chunk of that name in a stream and copies the stored entries it matches back into the variables of the
// same name and size.
//
// Chunk layout: a 32-byte name (NUL padded, no terminator when 32 characters or more), a u32 payload
// length L, then L bytes of stored entries, each a u8 name length n, n name characters, a u32 size s and
// s data bytes. Every multi-byte number is little-endian, as the bytes lie in host memory.
//
// The whole-stream form (StateAction, EMUSS_SaveSM, EMUSS_LoadSM) frames the SPU and MDEC chunks of the
// current blocks with a 32-byte header. Nothing in the system uses it; it reads and writes streams of that
// shape for tools that keep the two cores' state in one file.
#pragma once

#include <cstdint>

// A byte stream. A written stream owns its buffer (grown with realloc; the owner releases it with free);
// a read stream points at the caller's bytes, which the walk never writes. All fields 0 is an empty stream
// ready to be written; a read stream is {bytes, 0, count, 0, 0}.
struct StateStream {
    uint8_t* data;
    uint32_t position;        // where the next read or write happens
    uint32_t length;          // valid bytes: the furthest write, or the bytes offered for reading
    uint32_t capacity;        // bytes allocated
    uint32_t initialCapacity; // where a written stream's first allocation starts (doubled until the first
                              // append fits); 0 means 32768
};

// One row of a core's state table. A table ends with an entry whose size is 0 and whose name is null.
// An entry with size 0 and a name, or with a null data pointer, is passed over in both directions.
struct StateEntry {
    void* data;
    uint32_t size; // bytes covered (for a bool entry: the number of one-byte bools); kStateEntryLink: a link
    uint32_t flags;
    const char* name;
};

// A link entry's data points at a further table, walked in the entry's place.
inline constexpr uint32_t kStateEntryLink = 0xFFFFFFFFu;

// Element-width marks. Only kStateFlagBool changes what the walk does; the others describe the data.
inline constexpr uint32_t kStateFlagScalar = 0x80000000u;
inline constexpr uint32_t kStateFlag32 = 0x40000000u;
inline constexpr uint32_t kStateFlag16 = 0x20000000u;
inline constexpr uint32_t kStateFlagBool = 0x08000000u;

// With load 0 appends one chunk named `name` holding the entries of `table` at the stream's position (0, with
// the chunk's head left in the stream, when the table stores nothing); otherwise finds the chunk named `name`
// from the stream's position onward and applies it to `table`. A load copies each stored entry whose name and
// size match a table entry the match cursor has not passed (applyChunk says how it moves: a name stored again
// after the cursor passed its entry is skipped); stored entries of another size or that the table lacks are
// skipped, and table entries the chunk does not hold keep their values. A load fails when the chunk is
// missing or when it, or a chunk passed over on the way, runs past the stream's end; a failed load changes no
// variable. A found chunk whose stated end wraps past 2^32 holds no entry: its load succeeds and copies
// nothing. A successful load, or a missing chunk, leaves the position where the search began, so several
// cores can load their chunks from one stream in any order. `dataOnly` has no effect. Returns 1 on success, 0
// on failure; never prints.
int EMUSS_StateAction(StateStream* stream, int load, int dataOnly, StateEntry* table, const char* name);

// The entry of `name` from `from` onward (descending into links); null when there is none.
StateEntry* FindSF(const char* name, StateEntry* from);

// Appends the stored entries of `table`; false when an append failed or a name is longer than 255 bytes.
bool SubWrite(StateStream* stream, StateEntry* table);

// The whole-stream form. StateAction runs the SPU's and then the MDEC's state action, always both, and
// succeeds only when neither failed.
int StateAction(StateStream* stream, int load, int dataOnly);
// Appends the 32-byte header ("EMUCSVST", zeros, at byte 20 the position after the last chunk) and both
// chunks; leaves the position at byte 24 of the header. 0 when an append or a state action failed.
int EMUSS_SaveSM(StateStream* stream);
// Accepts a header that begins "EMUCORESAVESTATE" or "EMUCSVST" at the position and loads both chunks after
// it; 0 for fewer than 32 bytes, any other header, or a failed state action.
int EMUSS_LoadSM(StateStream* stream);
