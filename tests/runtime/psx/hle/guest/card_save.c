/* A save and a load through the BIOS file calls, as a game does them: the card's completion events are
   opened first, the completion tested after the write and the first read, the failure once at the end. */
#include "bios.h"

struct dirent {
    char name[20];
    unsigned attributes;
    unsigned size;
    unsigned next;
    unsigned block;
    char reserved[4];
};

static unsigned char save[384];
static unsigned char loaded[384];
static struct dirent entry;

int main(void) {
    unsigned done = bios_open_event(0xF4000001, 0x0004, 0x2000, 0);
    unsigned failed = bios_open_event(0xF4000001, 0x8000, 0x2000, 0);
    bios_enable_event(done);
    bios_enable_event(failed);
    for (unsigned i = 0; i < sizeof save; i++)
        save[i] = (unsigned char)(i * 13 + 5);

    int fd = bios_open("bu00:BESLES-00000KESTRAVA", 0x10200);
    RESULTS[0] = (unsigned)fd;
    RESULTS[1] = (unsigned)bios_write(fd, save, sizeof save);
    RESULTS[2] = (unsigned)bios_test_event(done);
    RESULTS[3] = (unsigned)bios_close(fd);

    fd = bios_open("bu10:BESLES-00000KESTRAVA", 1);
    RESULTS[4] = (unsigned)bios_lseek(fd, 128, 0);
    RESULTS[5] = (unsigned)bios_read(fd, loaded + 128, sizeof loaded - 128);
    RESULTS[6] = (unsigned)bios_test_event(done);
    bios_lseek(fd, 0, 0);
    bios_read(fd, loaded, 128);
    unsigned same = 1;
    for (unsigned i = 0; i < sizeof save; i++)
        if (loaded[i] != save[i]) same = 0;
    RESULTS[7] = same;
    bios_close(fd);

    RESULTS[8] = bios_firstfile("bu00:BESLES*", &entry) == &entry;
    RESULTS[9] = entry.block;
    RESULTS[10] = entry.size;
    RESULTS[11] = entry.name[0] == 'B' && entry.name[19] == 0;
    RESULTS[12] = bios_nextfile(&entry) == 0;
    RESULTS[13] = (unsigned)bios_erase("bu00:BESLES-00000KESTRAVA");
    RESULTS[14] = bios_firstfile("bu00:*", &entry) == 0;
    RESULTS[15] = (unsigned)bios_test_event(failed);
    RESULTS[16] = 0x600DF00D;
    return 0;
}
