// A fresh folder under the temporary folder, removed with its contents.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace pelmo::test {

class TempFolder {
  public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/pelmo-test-XXXXXX";
        // mkdtemp writes the final name into templ itself. On failure m_path stays empty, and the
        // destructor then removes nothing.
        if (mkdtemp(templ.data()) != nullptr) m_path = templ;
    }
    ~TempFolder() {
        // With an error code, remove_all reports a failed removal without throwing out of the
        // destructor.
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    // A copy would remove the same folder a second time.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::string Sub(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

}  // namespace pelmo::test
