// A small sanitized program that brings the GPU drivers in as the product does: it opens the Vulkan loader
// at run time, as SDL does, and asks it for the instance extensions, for which the loader opens every
// driver its manifests name and closes them again. With the argument "leak" it first loses a block of its
// own, of kOwnLeakBytes bytes. It is built twice: with the object that keeps opened libraries loaded,
// as the product is, and without it.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr std::size_t kOwnLeakBytes = 48;

// Taken and dropped on a thread that then ends, so that no live stack or register still holds the
// block's address when the leak checker looks at exit.
void loseABlock() {
    std::thread([] {
        void* volatile block = std::malloc(kOwnLeakBytes);
        static_cast<void>(block);
    }).join();
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "leak") == 0) loseABlock();
    void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!loader) {
        std::fprintf(stderr, "the Vulkan loader cannot be opened: %s\n", dlerror());
        return 3;
    }
    using Enumerate = std::int32_t (*)(const char*, std::uint32_t*, void*);
    auto enumerate = reinterpret_cast<Enumerate>(dlsym(loader, "vkEnumerateInstanceExtensionProperties"));
    if (!enumerate) {
        std::fprintf(stderr, "the Vulkan loader has no vkEnumerateInstanceExtensionProperties\n");
        return 3;
    }
    std::uint32_t count = 0;
    const std::int32_t result = enumerate(nullptr, &count, nullptr);
    std::fprintf(stderr, "instance extensions: %u (result %d)\n", static_cast<unsigned>(count),
                 static_cast<int>(result));
    dlclose(loader);
    return 0;
}
