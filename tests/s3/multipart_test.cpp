// Multipart uploads nobody completes or aborts go, parts and all: once they are seven days old, and with
// their project whichever door deletes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/file_api.hpp"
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

TEST(S3MultipartUploads, DeletingTheProjectThroughTheJSONAPIRemovesThemAtOnce) {
  testutil::FileApi api;
  const auto alice = api.AddUser("alice");
  const std::uint64_t project = api.AddProject(alice, "photos");
  auto& svc = *api.server.app().services;
  auto upload = svc.Multipart->Create(api.UserID("alice"), project, "big.bin", "", "");
  ASSERT_TRUE(upload.has_value());
  auto staged = service::StagedUpload::Create("part", "", 1 << 20);
  ASSERT_TRUE(staged.has_value());
  ASSERT_TRUE((*staged)->Write("part one").has_value());
  ASSERT_TRUE((*staged)->Finish().has_value());
  auto part = svc.Multipart->PutPart(*upload, 1, **staged);
  ASSERT_TRUE(part.has_value());
  const std::string partFile = testutil::Stores(svc).blobs->Where(part->StoredPath);
  ASSERT_TRUE(std::filesystem::exists(partFile));

  const auto removed = api.Call("DELETE", "/api/v1/projects/" + std::to_string(project), alice);
  ASSERT_EQ(removed.Code(), 0) << removed.Message();
  EXPECT_FALSE(std::filesystem::exists(partFile));
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM multipart_uploads"), 0);
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM multipart_parts"), 0);
}

}  // namespace
}  // namespace corvessa
