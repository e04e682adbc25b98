// A fresh folder under the temporary folder for one test, removed with
// everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace pelmo::test {

class TempFolder {
  public:
    TempFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pelmo-test-XXXXXX").string();
        char* made = mkdtemp(tmpl.data());
        m_path = made != nullptr ? made : "";
    }
    ~TempFolder() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return m_path; }
    // Path of `name` inside the folder (nothing is created).
    std::string File(const std::string& name) const { return m_path + "/" + name; }

    // Writes `text` to `name` inside the folder; returns the file's path.
    std::string Write(const std::string& name, const std::string& text) const {
        std::string file = File(name);
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::string file = File(name);
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return file;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(File(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Names of the entries in the folder.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(m_path))
            names.push_back(e.path().filename().string());
        return names;
    }

  private:
    std::string m_path;
};

// Every byte of `file` (none when it cannot be read).
inline std::vector<uint8_t> ReadFileBytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace pelmo::test
