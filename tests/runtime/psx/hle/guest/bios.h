/* The BIOS calls of the test programs (bios_thunks.S) and the words the programs leave for the test. */
#ifndef BIOS_H
#define BIOS_H

/* Guest C code calls the BIOS through these declarations, whose bodies are assembly thunks, and
   leaves what it got in the RESULTS words for the host test to read. Pointers and handles travel
   as 32-bit values. Some calls do not come back to the caller, and card transfers report their end
   through events, so the order of open, enable, transfer and test matters. */
int bios_atoi(const char* text);
char* bios_strcpy(char* destination, const char* source);
int bios_strlen(const char* text);
void* bios_memset(void* destination, int value, unsigned count);
int bios_rand(void);
void bios_srand(unsigned seed);
void* bios_malloc(unsigned size);
void bios_free(void* block);
void* bios_calloc(unsigned count, unsigned size);
void bios_init_heap(void* base, unsigned size);
int bios_printf(const char* format, ...);
/* Gives -1 when the file cannot be read; on success control passes to the loaded program with sp
   at stackBase + stackOffset. */
int bios_load_exec(const char* name, unsigned stackBase, unsigned stackOffset);
unsigned bios_open_thread(unsigned pc, unsigned sp, unsigned gp);
int bios_init_pad(void* first, unsigned firstSize, void* second, unsigned secondSize);
int bios_start_pad(void);
int bios_stop_pad(void);
int bios_puts(const char* text);
/* The run ends with a fault inside this call. */
int bios_unserved(void);
int bios_direct_strlen(const char* text);
int bios_setjmp(unsigned* buffer);
int bios_deliver_event(unsigned eventClass, unsigned spec);
unsigned bios_open_event(unsigned eventClass, unsigned spec, unsigned mode, void (*handler)(void));
int bios_close_event(unsigned handle);
int bios_wait_event(unsigned handle);
/* Reading a delivered event also resets it: a second test gives 0. */
int bios_test_event(unsigned handle);
int bios_enable_event(unsigned handle);
int bios_disable_event(unsigned handle);
void bios_return_from_exception(void);
/* Takes a buffer filled by bios_setjmp, with the return address in word 0 and the stack pointer in
   word 1. */
int bios_set_custom_exit(unsigned* buffer);
unsigned bios_enq_int_rp(unsigned priority, unsigned* element);
unsigned bios_deq_int_rp(unsigned priority, unsigned* element);
int bios_open(const char* name, unsigned mode);
int bios_lseek(int fd, int offset, int origin);
int bios_read(int fd, void* destination, unsigned length);
int bios_write(int fd, const void* source, unsigned length);
int bios_close(int fd);
void* bios_firstfile(const char* pattern, void* entry);
void* bios_nextfile(void* entry);
int bios_erase(const char* name);
int enter_critical(void);
void leave_critical(void);

/* Results at a fixed address, so the test needs no symbol table. */
#define RESULTS ((volatile unsigned*)0x80180000)

#endif
