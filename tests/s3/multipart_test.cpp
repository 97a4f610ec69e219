// Multipart uploads nobody completes or aborts are removed once they are seven days old, parts and all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_server.hpp"
#include "service/multipart.hpp"
#include "support/services_access.hpp"

namespace corvessa {
namespace {

TEST(S3MultipartUploads, StaleOnesGoWithTheirPartsFreshOnesStay) {
  testutil::TestServer server;
  auto& svc = *server.app().services;
  ASSERT_NE(server.app().door, nullptr);

  // One upload begun eight days ago, one an hour ago, each with a part on disk.
  std::vector<std::pair<MultipartUpload, std::string>> uploads;
  for (const std::int64_t age : {8 * 24 * 3600, 3600}) {
    MultipartUpload u;
    u.UploadID = "upload-" + std::to_string(age);
    u.UserID = 1;
    u.ProjectID = 1;
    u.ObjectKey = "k";
    u.CreatedAt = Now();
    u.CreatedAt.sec -= age;
    ASSERT_TRUE(testutil::Stores(svc).multipartRepo->Create(u).has_value());
    MultipartPart part;
    part.UploadRef = u.ID;
    part.PartNumber = 1;
    part.Size = 3;
    part.MD5 = "x";
    part.StoredPath = "multipart/" + u.UploadID + "-1";
    const std::string file = testutil::Stores(svc).blobs->Where(part.StoredPath);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file) << "abc";
    ASSERT_TRUE(testutil::Stores(svc).multipartRepo->PutPart(part).has_value());
    uploads.emplace_back(u, file);
  }

  svc.Multipart->RemoveStale();

  EXPECT_TRUE(testutil::Stores(svc).multipartRepo->FindByUploadID(uploads[0].first.UploadID).error().IsNotFound());
  EXPECT_FALSE(std::filesystem::exists(uploads[0].second));
  EXPECT_TRUE(testutil::Stores(svc).multipartRepo->Parts(uploads[0].first.ID)->empty());
  EXPECT_TRUE(testutil::Stores(svc).multipartRepo->FindByUploadID(uploads[1].first.UploadID).has_value());
  EXPECT_TRUE(std::filesystem::exists(uploads[1].second));
  EXPECT_EQ(testutil::Stores(svc).multipartRepo->Parts(uploads[1].first.ID)->size(), 1u);
}

}  // namespace
}  // namespace corvessa
