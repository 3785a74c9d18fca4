// What the program's own files and folders do with what may be planted in
// their place: nothing blocks, nothing outside is written, changed or read.
#include "util/own_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "util/private_files.h"
#include "util/regular_file.h"

namespace orvane::util {
namespace {

namespace fs = std::filesystem;

enum class Planted { Nothing, RegularFile, Fifo, DanglingLink, LinkToFile, HardLink, Folder };

const char* name_of(Planted planted) {
    switch (planted) {
        case Planted::Nothing:
            return "nothing";
        case Planted::RegularFile:
            return "a regular file";
        case Planted::Fifo:
            return "a FIFO";
        case Planted::DanglingLink:
            return "a dangling link";
        case Planted::LinkToFile:
            return "a link to another file";
        case Planted::HardLink:
            return "a hard link to another file";
        case Planted::Folder:
            return "a folder";
    }
    return "?";
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct PlantedPlace {
    test::TempDir dir{"orvane-own"};
    fs::path own = dir / "own.file";
    fs::path outside = dir / "outside.file";  // someone else's
    fs::path missing = dir / "nowhere";

    explicit PlantedPlace(Planted planted) {
        std::ofstream(outside, std::ios::binary) << "outside";
        switch (planted) {
            case Planted::Nothing:
                break;
            case Planted::RegularFile:
                std::ofstream(own, std::ios::binary) << "old";
                break;
            case Planted::Fifo:
                EXPECT_EQ(::mkfifo(own.c_str(), 0600), 0);
                break;
            case Planted::DanglingLink:
                fs::create_symlink(missing, own);
                break;
            case Planted::LinkToFile:
                fs::create_symlink(outside, own);
                break;
            case Planted::HardLink:
                fs::create_hard_link(outside, own);
                break;
            case Planted::Folder:
                fs::create_directory(own);
                break;
        }
    }
    // The other file and the link's target are as they were; after a write
    // the other file has no name here any more.
    void expect_outside_untouched(bool written = true) const {
        EXPECT_EQ(read_all(outside), "outside");
        if (written) {
            EXPECT_EQ(fs::hard_link_count(outside), 1u);
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
    }
};

// What each open makes of each thing planted: none opens it, else the refusal.
struct PlantedCase {
    Planted planted;
    std::optional<std::error_code> read_refusal;
    std::optional<std::error_code> write_refusal;  // none: written under its own name
};

const std::vector<PlantedCase>& planted_cases() {
    static const std::vector<PlantedCase> cases = {
        {Planted::Nothing, std::error_code(ENOENT, std::system_category()), std::nullopt},
        {Planted::RegularFile, std::nullopt, std::nullopt},
        {Planted::Fifo, make_error_code(OwnFileRefusal::NotRegularFile),
         make_error_code(OwnFileRefusal::NotRegularFile)},
        {Planted::DanglingLink, make_error_code(OwnFileRefusal::Link), make_error_code(OwnFileRefusal::Link)},
        {Planted::LinkToFile, make_error_code(OwnFileRefusal::Link), make_error_code(OwnFileRefusal::Link)},
        {Planted::HardLink, std::nullopt, std::nullopt},
        {Planted::Folder, make_error_code(OwnFileRefusal::NotRegularFile),
         make_error_code(OwnFileRefusal::NotRegularFile)},
    };
    return cases;
}

TEST(OwnFiles, ReadingRefusesWhatIsNoRegularFileOfItsOwnWithoutWaiting) {
    for (const PlantedCase& c : planted_cases()) {
        SCOPED_TRACE(name_of(c.planted));
        PlantedPlace place(c.planted);
        auto fd = open_own_file_for_reading(place.own);
        if (c.read_refusal) {
            ASSERT_FALSE(fd);
            EXPECT_EQ(fd.error(), *c.read_refusal) << fd.error().message();
        } else {
            ASSERT_TRUE(fd) << fd.error().message();
            EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << "handed on blocking";
        }
        auto read = read_regular_file(place.own, 100, Links::Refuse);
        EXPECT_EQ(read.has_value(), !c.read_refusal || c.planted == Planted::Nothing);
        place.expect_outside_untouched(false);
    }
}

TEST(OwnFiles, WritingNeverGoesThroughALinkAnotherNameOrAFifo) {
    for (OwnWrite mode : {OwnWrite::Truncate, OwnWrite::Append, OwnWrite::ReadWrite}) {
        for (const PlantedCase& c : planted_cases()) {
            SCOPED_TRACE(testing::Message() << name_of(c.planted) << ", mode " << static_cast<int>(mode));
            PlantedPlace place(c.planted);
            test::CapturedLog log;
            auto fd = open_own_file_for_writing(place.own, mode);
            if (c.write_refusal) {
                ASSERT_FALSE(fd);
                EXPECT_EQ(fd.error(), *c.write_refusal) << fd.error().message();
            } else {
                ASSERT_TRUE(fd) << fd.error().message();
                EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << "handed on blocking";
                ASSERT_EQ(::write(fd->get(), "new", 3), 3);
                fd->reset();
                struct stat st {};
                ASSERT_EQ(::lstat(place.own.c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_mode & 0777, 0600u);
                EXPECT_EQ(st.st_nlink, 1u);
                const bool kept = c.planted == Planted::RegularFile && mode == OwnWrite::Append;
                EXPECT_EQ(read_all(place.own), kept ? "oldnew" : "new");
            }
            if (c.planted == Planted::HardLink) {
                EXPECT_EQ(
                    log.lines_with("[privacy] " + place.own.string() + " 另有 1 个名字（硬链接）").size(), 1u)
                    << log.text();
            }
            place.expect_outside_untouched();
        }
    }
}

TEST(OwnFiles, ThePrivateFileHelpersGoThroughTheSafeOpen) {
    for (Planted planted : {Planted::Fifo, Planted::LinkToFile, Planted::HardLink}) {
        SCOPED_TRACE(name_of(planted));
        {
            PlantedPlace place(planted);
            const std::string text = "new";
            auto written = write_private_file(
                place.own, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            EXPECT_EQ(written.has_value(), planted == Planted::HardLink);
            place.expect_outside_untouched();
        }
        {
            PlantedPlace place(planted);
            const fs::path source = place.dir / "source";
            std::ofstream(source) << "copied";
            EXPECT_EQ(copy_private_file(source, place.own).has_value(), planted == Planted::HardLink);
            // As a source only a FIFO is refused: a copy reads, it writes nothing there.
            EXPECT_EQ(copy_private_file(place.own, place.dir / "copy").has_value(), planted != Planted::Fifo);
            place.expect_outside_untouched();
        }
    }
}

TEST(OwnFiles, AFifoAtTheModesMarkerNeitherBlocksNorStopsTheHardening) {
    test::TempDir dir("orvane-own");
    const fs::path root = dir / "data";
    fs::create_directories(root / "images");
    ::chmod((root / "images").c_str(), 0755);
    const fs::path marker = root / ".modes-private";
    ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
    test::CapturedLog log;
    const std::array<HardenRoot, 1> roots{HardenRoot{root}};
    HardenCounts counts = harden_data_dirs_once(roots, marker);
    EXPECT_GE(counts.directories, 2u);
    struct stat st {};
    ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left as it is";
    EXPECT_EQ(log.lines_with("[privacy] 权限收紧记号 " + marker.string()).size(), 2u) << log.text();
}

TEST(OwnFiles, AFolderOfItsOwnThatIsALinkIsRefusedAndItsTargetKept) {
    const struct {
        const char* what;
        std::function<void(const fs::path& own, const fs::path& elsewhere)> plant;
        std::optional<std::error_code> refused;
    } cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, std::nullopt},
        {"a loose folder",
         [](const fs::path& own, const fs::path&) {
             fs::create_directory(own);
             ::chmod(own.c_str(), 0755);
         },
         std::nullopt},
        {"a link to another folder",
         [](const fs::path& own, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, own); },
         make_error_code(OwnFileRefusal::LinkedFolder)},
        {"a dangling link",
         [](const fs::path& own, const fs::path&) {
             fs::create_directory_symlink("/nonexistent-orvane", own);
         },
         make_error_code(OwnFileRefusal::LinkedFolder)},
        {"a file", [](const fs::path& own, const fs::path&) { std::ofstream(own) << "x"; },
         make_error_code(OwnFileRefusal::NotAFolder)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir("orvane-own");
        const fs::path elsewhere = dir / "elsewhere";
        fs::create_directory(elsewhere);
        ::chmod(elsewhere.c_str(), 0755);
        const fs::path own = dir / "cache" / "updates";
        fs::create_directory(dir / "cache");
        c.plant(own, elsewhere);
        auto made = ensure_own_folder(own);
        if (c.refused) {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error(), *c.refused) << made.error().message();
        } else {
            ASSERT_TRUE(made) << made.error().message();
            struct stat st {};
            ASSERT_EQ(::lstat(own.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
        EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    }
}

}  // namespace
}  // namespace orvane::util
