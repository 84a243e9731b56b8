// A stand-in Vulkan driver that behaves, towards the leak checker, like a software driver on some CPUs:
// the first call into it runs a run-once routine that takes one 128-byte block, which only the driver's
// own data points at and which is never freed. The Vulkan loader opens it through a manifest, asks for
// its instance extensions (it has none) and closes it again; its instance creation is refused, so no
// program ever gets a device from it. Built without the sanitizers, like a driver of the system.
#include <vulkan/vk_icd.h>
#include <vulkan/vulkan_core.h>

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define LEAKY_ICD_EXPORT __attribute__((visibility("default")))

static pthread_once_t leaky_icd_once = PTHREAD_ONCE_INIT;
// Volatile: the driver never reads it back, and the block must still be taken and kept.
static void* volatile leaky_icd_cpu_facts;

static void leaky_icd_detect_cpu(void) {
    void* facts = malloc(128);
    if (facts) memset(facts, 0, 128);
    leaky_icd_cpu_facts = facts;
}

static void* leaky_icd_detect_once(void* unused) {
    (void)unused;
    pthread_once(&leaky_icd_once, leaky_icd_detect_cpu);
    return NULL;
}

// The routine runs on a thread that then ends, so that afterwards only the driver's data holds the
// block's address: no stale copy is left in a frame or a register of the caller for the leak checker to
// take for a reference, and whether the block is found does not depend on what the compiler left there.
static void leaky_icd_detect(void) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, leaky_icd_detect_once, NULL) == 0) pthread_join(thread, NULL);
}

// Said once per load, so that a test sees that the loader brought the driver in.
__attribute__((constructor)) static void leaky_icd_loaded(void) {
    static const char line[] = "leaky driver loaded\n";
    ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
    (void)written;
}

static VKAPI_ATTR VkResult VKAPI_CALL leaky_icd_enumerate_extensions(const char* layer, uint32_t* count,
                                                                     VkExtensionProperties* properties) {
    (void)layer;
    (void)properties;
    *count = 0;
    return VK_SUCCESS;
}

static VKAPI_ATTR VkResult VKAPI_CALL leaky_icd_create_instance(const VkInstanceCreateInfo* info,
                                                                const VkAllocationCallbacks* allocator,
                                                                VkInstance* instance) {
    (void)info;
    (void)allocator;
    (void)instance;
    return VK_ERROR_INCOMPATIBLE_DRIVER;
}

LEAKY_ICD_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vk_icdNegotiateLoaderICDInterfaceVersion(uint32_t* version) {
    leaky_icd_detect();
    if (*version > 5) *version = 5;
    return VK_SUCCESS;
}

LEAKY_ICD_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vk_icdGetInstanceProcAddr(VkInstance instance,
                                                                                    const char* name) {
    (void)instance;
    leaky_icd_detect();
    if (strcmp(name, "vkEnumerateInstanceExtensionProperties") == 0)
        return (PFN_vkVoidFunction)leaky_icd_enumerate_extensions;
    if (strcmp(name, "vkCreateInstance") == 0) return (PFN_vkVoidFunction)leaky_icd_create_instance;
    return NULL;
}
