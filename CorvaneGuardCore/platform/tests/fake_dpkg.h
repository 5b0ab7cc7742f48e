/*
 * Writes test packages to disk in the form a reader of dpkg's files expects. A FakePackage is
 * filled by fakePackage or by hand, and FakeDpkg::install then lays its content, file list and
 * digests under the root. The status text gathers in status_ and is written out whole on each
 * install, so packages installed through one FakeDpkg share one status file. Package paths must be
 * absolute, because their first character is cut off before they are joined to the root.
 */
#pragma once
// A package database laid out like dpkg's under a test root: var/lib/dpkg/status, info/*.list
// and info/*.md5sums, plus the packaged files themselves.

#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace cg::testing {

// Gives the digest as lower-case hex, high four bits first, so a byte 0xAF becomes "af" and the 16
// bytes of an MD5 become 32 characters.
inline std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xF]);
    }
    return hex;
}

struct FakePackage {
    std::string name;
    std::string maintainer = "Debian Maintainers <maint@example.org>";
    std::vector<std::pair<std::string, std::string>> files;  // absolute package path → content
    std::vector<std::string> folders;                        // listed, without digests
    std::string origin;                                      // empty: none in the status file
    std::string architecture = "amd64";
    // Applies to the digest file as well: a package foo for amd64 gets foo:amd64.list and
    // foo:amd64.md5sums.
    bool multiArchListName = false;  // info/<name>:<arch>.list
    std::string status = "install ok installed";
};

inline FakePackage fakePackage(std::string name, std::vector<std::pair<std::string, std::string>> files) {
    FakePackage package;
    package.name = std::move(name);
    package.files = std::move(files);
    return package;
}

class FakeDpkg {
public:
    // Creates no status file; that appears with the first install.
    explicit FakeDpkg(std::filesystem::path root) : root_(std::move(root)) {
        std::filesystem::create_directories(root_ / "var/lib/dpkg/info");
        writeFile(root_ / "etc/dpkg/origins/default", "Vendor: Debian\nVendor-URL: https://www.debian.org/\n");
    }

    void install(const FakePackage& package) {
        std::string list, sums;
        for (const auto& folder : package.folders) {
            // Without the leading slash cut off, joining would discard the root and name the real
            // system folder: "/usr/bin" must become root/usr/bin.
            std::filesystem::create_directories(root_ / folder.substr(1));
            list += folder + "\n";
        }
        for (const auto& [path, content] : package.files) {
            writeFile(root_ / path.substr(1), content);
            list += path + "\n";
            // Digest lines carry the path without its leading slash, while list lines keep it:
            // "usr/bin/a" here, "/usr/bin/a" there.
            sums += md5Hex(content) + "  " + path.substr(1) + "\n";
        }
        std::string stem = package.multiArchListName ? package.name + ":" + package.architecture : package.name;
        writeFile(root_ / "var/lib/dpkg/info" / (stem + ".list"), list);
        writeFile(root_ / "var/lib/dpkg/info" / (stem + ".md5sums"), sums);
        status_ += "Package: " + package.name + "\nStatus: " + package.status + "\nPriority: optional\n";
        status_ += "Architecture: " + package.architecture + "\nMaintainer: " + package.maintainer + "\n";
        if (!package.origin.empty()) status_ += "Origin: " + package.origin + "\n";
        // The second line starts with a space and so continues the description, though its colon
        // makes it look like a field. The blank line ends the package's entry.
        status_ += "Description: test package\n a continuation line: with a colon\n\n";
        writeFile(root_ / "var/lib/dpkg/status", status_);
    }

    // Maps a package path to its place under the root as install does. An empty string makes
    // substr throw std::out_of_range.
    std::filesystem::path path(const std::string& packagePath) const { return root_ / packagePath.substr(1); }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    std::string status_;
};

}  // namespace cg::testing
