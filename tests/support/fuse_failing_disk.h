// A disk that fails writes with EIO, served by the test itself through FUSE:
// a pass-through to a private folder until StartFailing(), after which every
// call that would change the disk fails with EIO while reads go on. For
// machines without device-mapper; needs /dev/fuse and the right to mount
// (root, or fusermount3). Ok() is false with Why() saying what was missing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace pelmo::test {

class FuseFailingDisk {
  public:
    FuseFailingDisk();
    ~FuseFailingDisk();
    FuseFailingDisk(const FuseFailingDisk&) = delete;
    FuseFailingDisk& operator=(const FuseFailingDisk&) = delete;

    bool Ok() const;
    const std::string& Why() const;
    // The mounted folder the code under test writes to.
    const std::string& Path() const;
    // From now on every call that would change the disk fails.
    void StartFailing();
    // Only file data fails, once `bytes` more have been written: a disk with
    // bad sectors ahead, where files can still be made and removed.
    void FailWritesAfter(uint64_t bytes);

    struct State;

  private:
    std::unique_ptr<State> m_state;
};

}  // namespace pelmo::test
