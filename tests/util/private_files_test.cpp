#include "util/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/captured_log.h"

namespace orvane::util {
namespace {

namespace fs = std::filesystem;

class PrivateFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "orvane-private-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        old_umask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(old_umask_);
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }

    static void write(const fs::path& path, const std::string& content, mode_t mode = 0644) {
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), mode);
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    static std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

    fs::path root_;
    mode_t old_umask_ = 0;
};

TEST_F(PrivateFilesTest, EnsurePrivateDirMakesEveryMissingLevelPrivate) {
    fs::create_directory(root_ / "a");
    ::chmod((root_ / "a").c_str(), 0755);
    auto dir = root_ / "a" / "b" / "c";
    ASSERT_TRUE(ensure_private_dir(dir).has_value());
    EXPECT_EQ(mode_of(root_ / "a"), 0755u);  // existed before: not ours to change
    EXPECT_EQ(mode_of(root_ / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);

    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(ensure_private_dir(dir).has_value());
    EXPECT_EQ(mode_of(dir), 0700u);

    write(root_ / "file", "x");
    auto blocked = ensure_private_dir(root_ / "file" / "sub");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), std::errc::not_a_directory);
}

// A tree with links to a directory and a file outside it: nothing behind a link
// may change, everything inside gets its private mode.
class HardenTreeTest : public PrivateFilesTest {
protected:
    void SetUp() override {
        PrivateFilesTest::SetUp();
        data_ = root_ / "data";
        outside_ = root_ / "outside";
        fs::create_directories(data_ / "sub" / "deeper");
        fs::create_directories(outside_ / "inner");
        for (const auto& d : {data_, data_ / "sub", data_ / "sub" / "deeper", outside_, outside_ / "inner"}) {
            ::chmod(d.c_str(), 0755);
        }
        write(data_ / "memory.db", "db");
        write(data_ / "sub" / "voice.ogg", "v");
        write(data_ / "sub" / "deeper" / "unreadable", "u", 0200);
        write(outside_ / "notes.txt", "mine");
        write(outside_ / "inner" / "photo.jpg", "p");
        fs::create_symlink(outside_, data_ / "link-to-dir");
        fs::create_symlink(outside_ / "notes.txt", data_ / "sub" / "link-to-file");
    }
    void expect_outside_untouched() {
        EXPECT_EQ(mode_of(outside_), 0755u);
        EXPECT_EQ(mode_of(outside_ / "inner"), 0755u);
        EXPECT_EQ(mode_of(outside_ / "notes.txt"), 0644u);
        EXPECT_EQ(mode_of(outside_ / "inner" / "photo.jpg"), 0644u);
        EXPECT_TRUE(fs::is_symlink(data_ / "link-to-dir"));
    }
    fs::path data_;
    fs::path outside_;
};

TEST_F(HardenTreeTest, HardenDataDirsWalksTheTreeButNoLink) {
    write(root_ / "logs-file", "l");
    fs::create_directory(root_ / "logs");
    write(root_ / "logs" / "Orvane.log", "l");
    const std::vector<HardenRoot> roots = {{data_}, {root_ / "missing"}, {root_ / "logs"}};
    auto counts = harden_data_dirs(roots);

    EXPECT_EQ(counts.directories, 4u);  // data, sub, deeper, logs
    EXPECT_EQ(counts.files, 4u);        // memory.db, voice.ogg, unreadable, Orvane.log
    for (const auto& d : {data_, data_ / "sub", data_ / "sub" / "deeper", root_ / "logs"}) {
        EXPECT_EQ(mode_of(d), 0700u) << d;
    }
    for (const auto& f : {data_ / "memory.db", data_ / "sub" / "voice.ogg",
                          data_ / "sub" / "deeper" / "unreadable", root_ / "logs" / "Orvane.log"}) {
        EXPECT_EQ(mode_of(f), 0600u) << f;
    }
    expect_outside_untouched();
}

// The first start walks the whole tree; later ones only the top level and
// the folders in it, however many files lie below (a file there that is
// loose again stays so: the folders above it keep it private).
TEST_F(HardenTreeTest, HardenDataDirsOnceWalksTheWholeTreeOnlyTheFirstTime) {
    const fs::path marker = data_ / ".modes-private";
    const std::vector<HardenRoot> roots = {{data_}, {root_ / "missing"}};
    auto first = harden_data_dirs_once(roots, marker);
    EXPECT_EQ(first.directories, 3u);  // data, sub, deeper
    EXPECT_EQ(first.files, 3u);        // memory.db, voice.ogg, unreadable
    EXPECT_EQ(mode_of(data_ / "sub" / "deeper" / "unreadable"), 0600u);
    EXPECT_EQ(mode_of(marker), 0600u);

    for (const auto& d : {data_, data_ / "sub", data_ / "sub" / "deeper"}) {
        ::chmod(d.c_str(), 0755);
    }
    ::chmod((data_ / "memory.db").c_str(), 0644);
    ::chmod((data_ / "sub" / "voice.ogg").c_str(), 0644);
    auto later = harden_data_dirs_once(roots, marker);
    EXPECT_EQ(later.directories, 2u);  // data, sub
    EXPECT_EQ(later.files, 2u);        // memory.db and the marker
    EXPECT_EQ(mode_of(data_), 0700u);
    EXPECT_EQ(mode_of(data_ / "sub"), 0700u);
    EXPECT_EQ(mode_of(data_ / "memory.db"), 0600u);
    EXPECT_EQ(mode_of(data_ / "sub" / "voice.ogg"), 0644u);
    EXPECT_EQ(mode_of(data_ / "sub" / "deeper"), 0755u);
    expect_outside_untouched();

    // A marker of another pass (or none) means the whole walk again.
    write(marker, "0", 0600);
    auto again = harden_data_dirs_once(roots, marker);
    EXPECT_EQ(again.directories, 3u);
    EXPECT_EQ(mode_of(data_ / "sub" / "voice.ogg"), 0600u);
    EXPECT_EQ(read(marker), "1");
}

// A root's own name is followed only where the user may keep the folder
// elsewhere (the data folder); any other root that is a link is left alone,
// and so is what it leads to.
TEST_F(HardenTreeTest, ARootThatIsALinkIsFollowedOnlyWhenItMayBe) {
    const fs::path linked = root_ / "logs";
    fs::create_directory_symlink(outside_, linked);
    const std::vector<HardenRoot> refused = {{linked}};
    EXPECT_EQ(harden_data_dirs(refused).directories, 0u);
    EXPECT_EQ(harden_data_dirs_once(refused, root_ / ".modes-private").directories, 0u);
    EXPECT_EQ(harden_tree(linked).directories, 0u);
    expect_outside_untouched();

    const std::vector<HardenRoot> followed = {{linked, Links::Follow}};
    harden_data_dirs(followed);
    EXPECT_EQ(mode_of(outside_), 0700u);
    EXPECT_EQ(mode_of(outside_ / "inner" / "photo.jpg"), 0600u);
}

// A file with a second name in another folder: its mode is that folder's
// file's too, so no pass changes it, and each says so.
TEST_F(HardenTreeTest, AFileWithAnotherNameKeepsItsModeUnderEveryPass) {
    const fs::path theirs = outside_ / "notes.txt";
    const std::vector<fs::path> names = {data_ / "planted", data_ / "sub" / "deeper" / "1.wav",
                                         data_ / "memory.db-wal"};
    for (const fs::path& name : names) {
        fs::create_hard_link(theirs, name);
    }
    test::CapturedLog log;
    const std::vector<HardenRoot> roots = {{data_, Links::Follow}};
    harden_data_dirs(roots);
    harden_data_dirs_once(roots, data_ / ".modes-private");
    harden_tree(data_);
    harden_db_files(data_ / "memory.db");
    EXPECT_EQ(mode_of(theirs), 0644u);
    EXPECT_EQ(read(theirs), "mine");
    EXPECT_EQ(mode_of(data_ / "memory.db"), 0600u);
    for (const fs::path& name : names) {
        EXPECT_FALSE(
            log.lines_with("[privacy] " + name.string() + " 另有 3 个名字（硬链接），权限不动").empty())
            << log.text();
    }
    expect_outside_untouched();
}

TEST_F(HardenTreeTest, HardenTreeStaysAtTheTopLevel) {
    fs::create_symlink(outside_ / "notes.txt", data_ / "top-link");
    harden_tree(data_);
    EXPECT_EQ(mode_of(data_), 0700u);
    EXPECT_EQ(mode_of(data_ / "memory.db"), 0600u);
    EXPECT_EQ(mode_of(data_ / "sub"), 0755u);
    EXPECT_EQ(mode_of(data_ / "sub" / "voice.ogg"), 0644u);
    expect_outside_untouched();
}

TEST_F(HardenTreeTest, HardenDbFilesSkipsMissingCompanionsAndLinks) {
    auto db = data_ / "memory.db";
    write(data_ / "memory.db-wal", "w");
    fs::create_symlink(outside_ / "notes.txt", data_ / "memory.db-shm");
    harden_db_files(db);
    EXPECT_EQ(mode_of(db), 0600u);
    EXPECT_EQ(mode_of(data_ / "memory.db-wal"), 0600u);
    EXPECT_FALSE(fs::exists(data_ / "memory.db-journal"));
    expect_outside_untouched();
}

TEST(DbSidecarPaths, CompanionsInOrderOrNoneForOddPaths) {
    EXPECT_EQ(db_sidecar_paths("/d/memory.db"),
              (std::vector<fs::path>{"/d/memory.db-wal", "/d/memory.db-shm", "/d/memory.db-journal"}));
    EXPECT_EQ(db_sidecar_paths("memory.db"),
              (std::vector<fs::path>{"memory.db-wal", "memory.db-shm", "memory.db-journal"}));
    for (const char* odd : {"", "/", "/d/", "/d/..", "/d/\xff.db"}) {
        EXPECT_TRUE(db_sidecar_paths(odd).empty()) << odd;
    }
}

TEST_F(PrivateFilesTest, ShredZeroesTheDataBeforeRemovingTheName) {
    auto path = root_ / "plain.db";
    auto other_name = root_ / "hard-link";
    write(path, std::string(20000, 'S'));
    ASSERT_EQ(::link(path.c_str(), other_name.c_str()), 0);

    ASSERT_TRUE(shred_file(path).has_value());
    EXPECT_FALSE(fs::exists(path));
    // The hard link shares the data blocks, so it shows what was left on disk.
    EXPECT_EQ(read(other_name), std::string(20000, '\0'));

    write(root_ / "empty", "");
    ASSERT_TRUE(shred_file(root_ / "empty").has_value());
    EXPECT_FALSE(fs::exists(root_ / "empty"));
}

TEST_F(PrivateFilesTest, ShredRemovesALinkAndLeavesItsTarget) {
    fs::create_directory(root_ / "outside");
    auto target = root_ / "outside" / "precious.txt";
    write(target, "keep me");
    fs::create_directory(root_ / "data");
    auto link = root_ / "data" / "notes.json";
    fs::create_symlink(target, link);

    ASSERT_TRUE(shred_file(link).has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(read(target), "keep me");
    EXPECT_EQ(mode_of(target), 0644u);
}

TEST_F(PrivateFilesTest, ShredFailsWithoutRemovingAnything) {
    auto missing = shred_file(root_ / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    fs::create_directory(root_ / "dir");
    EXPECT_FALSE(shred_file(root_ / "dir").has_value());
    EXPECT_TRUE(fs::is_directory(root_ / "dir"));

    if (::geteuid() != 0) {  // root writes through any mode
        write(root_ / "read-only", "secret", 0400);
        EXPECT_FALSE(shred_file(root_ / "read-only").has_value());
        EXPECT_EQ(read(root_ / "read-only"), "secret");
    }
}

TEST_F(PrivateFilesTest, WritePrivateFileTightensAnExistingFile) {
    auto path = root_ / "settings.json";
    write(path, "a much longer old content", 0644);
    ASSERT_TRUE(write_private_file(path, bytes("new")).has_value());
    EXPECT_EQ(read(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);

    ASSERT_TRUE(write_private_file(root_ / "fresh", bytes("x")).has_value());
    EXPECT_EQ(mode_of(root_ / "fresh"), 0600u);

    EXPECT_FALSE(write_private_file(root_ / "no-dir" / "f", bytes("x")).has_value());
}

TEST_F(PrivateFilesTest, WritePrivateFileRefusesToWriteThroughALink) {
    write(root_ / "target", "theirs", 0644);
    fs::create_symlink(root_ / "target", root_ / "link");
    EXPECT_FALSE(write_private_file(root_ / "link", bytes("ours")).has_value());
    EXPECT_EQ(read(root_ / "target"), "theirs");
    EXPECT_EQ(mode_of(root_ / "target"), 0644u);
}

TEST_F(PrivateFilesTest, AtomicWriteReplacesWholeFilesAndLeavesNoTemporary) {
    ::umask(0);  // the mode must not depend on the caller's umask
    auto path = root_ / "marker";
    ASSERT_TRUE(write_private_file_atomic(path, bytes("first")).has_value());
    EXPECT_EQ(read(path), "first");
    EXPECT_EQ(mode_of(path), 0600u);

    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(write_private_file_atomic(path, bytes("second, longer")).has_value());
    EXPECT_EQ(read(path), "second, longer");
    EXPECT_EQ(mode_of(path), 0600u);

    // A link at the name is replaced by the file; its target keeps its content.
    write(root_ / "elsewhere", "theirs");
    fs::create_symlink(root_ / "elsewhere", root_ / "linked");
    ASSERT_TRUE(write_private_file_atomic(root_ / "linked", bytes("ours")).has_value());
    EXPECT_FALSE(fs::is_symlink(root_ / "linked"));
    EXPECT_EQ(read(root_ / "elsewhere"), "theirs");

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"elsewhere", "linked", "marker"}));

    EXPECT_FALSE(write_private_file_atomic(root_ / "no-dir" / "f", bytes("x")).has_value());
}

TEST_F(PrivateFilesTest, CopyPrivateFileCopiesInChunksIntoAPrivateFile) {
    std::string content;
    for (int i = 0; i < 20000; ++i) {
        content.push_back(static_cast<char>(i * 7));
    }
    write(root_ / "src", content, 0644);
    write(root_ / "dst", std::string(30000, 'x'), 0644);
    auto copied = copy_private_file(root_ / "src", root_ / "dst");
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(*copied, 20000u);
    EXPECT_EQ(read(root_ / "dst"), content);
    EXPECT_EQ(mode_of(root_ / "dst"), 0600u);

    EXPECT_FALSE(copy_private_file(root_ / "missing", root_ / "dst2").has_value());
    EXPECT_FALSE(fs::exists(root_ / "dst2"));

    // Copying a file onto itself must not empty it.
    EXPECT_FALSE(copy_private_file(root_ / "src", root_ / "src").has_value());
    EXPECT_EQ(read(root_ / "src"), content);
}

}  // namespace
}  // namespace orvane::util
