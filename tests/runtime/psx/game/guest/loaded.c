/* A guest program whose bytes, entry and registers the loader test checks. */
const char kGreeting[] = "loaded through the PS-X EXE path";
volatile unsigned int counter = 0x600DF00D;

int main(void) {
    counter += 1;
    return (int)kGreeting[0];
}
