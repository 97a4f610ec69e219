// What every blob store promises the services, run against each medium: the folder on disk and memory.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <memory>

#include "service/folder_blob_store.hpp"
#include "support/memory_blob_store.hpp"
#include "support/temp_dir.hpp"

namespace corvessa {
namespace {

using service::BlobStore;

// One kind of store under test. The factory receives the test's temporary folder, which the memory
// store ignores.
struct Medium {
  const char* name;
  std::function<std::unique_ptr<BlobStore>(const testutil::TempDir&)> make;
};

// GoogleTest finds this through the namespace of Medium and uses it to print the parameter by name
// in failures.
void PrintTo(const Medium& m, std::ostream* os) { *os << m.name; }

class BlobStoreContract : public ::testing::TestWithParam<Medium> {
 protected:
  testutil::TempDir dir;
  // Relies on dir being declared first: the folder exists before the store is made, and the store
  // is destroyed before the folder.
  std::unique_ptr<BlobStore> store = GetParam().make(dir);
  int staged = 0;

  // A local file holding `content`, as a staged upload leaves it.
  std::string Local(const std::string& content) {
    // The counter gives each call its own file, so two puts in one test never share a source.
    const std::string path = dir / ("staged-" + std::to_string(++staged));
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Reads once and returns what came back. The default length of 1048576 bytes exceeds every
  // content used here, so it fetches the whole blob.
  std::string ReadAll(std::string_view storedPath, std::uint64_t offset = 0, std::size_t len = 1 << 20) {
    auto reader = store->Open(storedPath);
    EXPECT_TRUE(reader.has_value()) << storedPath;
    // ASSERT macros cannot be used in a function that returns a value, so a failed open leaves by
    // hand.
    if (!reader) return {};
    std::string out(len, '\0');
    auto got = (*reader)->ReadAt(offset, out.data(), out.size());
    EXPECT_TRUE(got.has_value());
    out.resize(got ? *got : 0);
    return out;
  }
};

TEST_P(BlobStoreContract, PutThenReadByPosition) {
  const std::string path = BlobStore::StoredPathOf("9e107d9d372bb6826bd81d3542a419d6");
  ASSERT_TRUE(store->Put(path, Local("0123456789")).has_value());
  EXPECT_TRUE(store->Exists(path));
  EXPECT_EQ(store->Stat(path).value_or(0), 10u);
  EXPECT_EQ((*store->Open(path))->Size(), 10u);

  // With ten bytes stored, offset 9 yields the single byte left. Offsets 10 and 50 yield nothing,
  // and ReadAll requires that to be a successful read of zero bytes, not an error.
  struct Case {
    std::uint64_t offset;
    std::size_t len;
    std::string want;
  } cases[] = {
      {0, 100, "0123456789"},  // fewer only at the end
      {3, 4, "3456"},
      {9, 5, "9"},
      {10, 5, ""},
      {50, 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAll(path, c.offset, c.len), c.want) << c.offset << "+" << c.len;
}

TEST_P(BlobStoreContract, PutReplacesWhatIsThere) {
  const std::string path = "multipart/u-1-abcd";
  ASSERT_TRUE(store->Put(path, Local("first version")).has_value());
  // Shorter than the first content, so an overwrite without truncation would show up as
  // "secondversion".
  ASSERT_TRUE(store->Put(path, Local("second")).has_value());
  EXPECT_EQ(ReadAll(path), "second");
  EXPECT_EQ(store->Stat(path).value_or(0), 6u);
}

TEST_P(BlobStoreContract, MissingBlobsAreNotFoundAndRemovingTwiceIsFine) {
  const std::string path = BlobStore::StoredPathOf("00000000000000000000000000000000");
  EXPECT_FALSE(store->Exists(path));
  EXPECT_TRUE(store->Open(path).error().IsNotFound());
  EXPECT_TRUE(store->Stat(path).error().IsNotFound());
  // Removing a blob that was never stored succeeds, so a cleanup can be repeated without checking
  // first.
  EXPECT_TRUE(store->Remove(path).has_value());

  ASSERT_TRUE(store->Put(path, Local("x")).has_value());
  ASSERT_TRUE(store->Remove(path).has_value());
  EXPECT_FALSE(store->Exists(path));
  EXPECT_TRUE(store->Remove(path).has_value());
  EXPECT_TRUE(store->SyncAll().has_value());
}

TEST_P(BlobStoreContract, APutFromNothingFailsAndStoresNothing) {
  const std::string path = BlobStore::StoredPathOf("11111111111111111111111111111111");
  EXPECT_FALSE(store->Put(path, dir / "never-written").has_value());
  // A failed put must not leave an empty or partial blob behind.
  EXPECT_FALSE(store->Exists(path));
}

TEST_P(BlobStoreContract, DigestIsReadFromTheStore) {
  const std::string path = BlobStore::StoredPathOf("900150983cd24fb0d6963f7d28e17f72");
  ASSERT_TRUE(store->Put(path, Local("abc")).has_value());
  EXPECT_EQ(store->SHA256Of(path).value_or(""), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A missing blob must give an error, not the digest of empty content.
  EXPECT_FALSE(store->SHA256Of("blobs/no/such").has_value());
}

// A stored path names the same place in every medium: the digest's first two characters as its folder,
// and the SHA-256 beside the MD5 when an MD5 is shared by two contents.
TEST(BlobStorePaths, DeriveFromTheDigest) {
  EXPECT_EQ(BlobStore::StoredPathOf("9e107d9d372bb6826bd81d3542a419d6"), "blobs/9e/9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(BlobStore::StoredPathOf("9e107d9d372bb6826bd81d3542a419d6", "ab"),
            "blobs/9e/9e107d9d372bb6826bd81d3542a419d6-ab");
}

// Each contract test runs once per medium, so a new store joins by adding an entry here. The name
// becomes part of the test name and must therefore be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Media, BlobStoreContract,
    ::testing::Values(Medium{"folder",
                             [](const testutil::TempDir& d) -> std::unique_ptr<BlobStore> {
                               // A subfolder keeps the blobs apart from the staged files, which
                               // lie directly in the temporary folder.
                               return std::make_unique<service::FolderBlobStore>(d / "storage");
                             }},
                      Medium{"memory",
                             [](const testutil::TempDir&) -> std::unique_ptr<BlobStore> {
                               return std::make_unique<testutil::MemoryBlobStore>();
                             }}),
    [](const ::testing::TestParamInfo<Medium>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvessa
