// A flash library that only knows status texts: FTL_GetStatusText answers
// from a map given at construction (a null value, or a code not in the map,
// gives null); every other operation fails with 1. Read-only after
// construction, so any number of threads may ask it at once.
#pragma once

#include <map>
#include <utility>

#include "tests/support/fake_inert_flash_library.h"

namespace pelmo::test {

class FakeStatusTextFlash : public FakeInertFlashLibrary {
  public:
    explicit FakeStatusTextFlash(std::map<int32_t, const char*> texts)
        : FakeInertFlashLibrary(1), m_texts(std::move(texts)) {}

    const char* FTL_GetStatusText(int32_t code) override {
        auto it = m_texts.find(code);
        return it == m_texts.end() ? nullptr : it->second;
    }

  private:
    std::map<int32_t, const char*> m_texts;
};

}  // namespace pelmo::test
