#pragma once
// Address space reserved for as long as the object lives and never touched, for spans of gigabytes that a
// test should not have to allocate: with PROT_READ the pages read as zeros, with PROT_NONE any access
// faults, and neither costs memory. The test decides what a reservation that could not be made means (a
// failure or a skip).
#include <sys/mman.h>

#include <cstddef>

namespace zentrix::test {

class ReservedPages {
public:
    ReservedPages(std::size_t bytes, int protection)
        : at_(::mmap(nullptr, bytes, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)),
          size_(bytes) {}
    ~ReservedPages() {
        if (ok()) ::munmap(at_, size_);
    }
    ReservedPages(const ReservedPages&) = delete;
    ReservedPages& operator=(const ReservedPages&) = delete;

    bool ok() const { return at_ != MAP_FAILED; }
    // The first byte, as an array of T.
    template <typename T>
    const T* as() const {
        return static_cast<const T*>(at_);
    }

private:
    void* at_;
    std::size_t size_;
};

} // namespace zentrix::test
