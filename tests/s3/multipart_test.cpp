// Multipart uploads nobody completes or aborts go, parts and all: once they are seven days old, and with
// their project whichever door deletes it. What stays of a completed one goes too: its completion record
// after an hour, the sizes of its parts with the file.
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

TEST(S3MultipartUploads, CompletionRecordsGoAfterAnHour) {
  testutil::TestServer server;
  auto& svc = *server.app().services;
  auto& repo = *testutil::Stores(svc).multipartRepo;
  for (const std::int64_t age : {2 * 3600, 10 * 60}) {
    MultipartCompletion done;
    done.UploadID = "done-" + std::to_string(age);
    done.UserID = 1;
    done.ProjectID = 1;
    done.ObjectKey = "k";
    done.PartsDigest = "d";
    done.ETag = "e-1";
    done.CompletedAt = Now();
    done.CompletedAt.sec -= age;
    ASSERT_TRUE(repo.RecordCompletion(done).has_value());
  }

  svc.Multipart->RemoveStale();

  EXPECT_TRUE(repo.FindCompletion("done-7200").error().IsNotFound());
  EXPECT_TRUE(repo.FindCompletion("done-600").has_value());
}

TEST(S3MultipartUploads, PartSizesGoWhenTheFileIsErased) {
  testutil::FileApi api;
  const auto alice = api.AddUser("alice");
  const std::uint64_t project = api.AddProject(alice, "photos");
  auto& svc = *api.server.app().services;
  const std::uint64_t userID = api.UserID("alice");
  auto upload = svc.Multipart->Create(userID, project, "big.bin", "", "");
  ASSERT_TRUE(upload.has_value());
  std::vector<service::MultipartService::ChosenPart> chosen;
  for (const std::int64_t size : {service::MultipartService::kMinPartSize, std::int64_t{10}}) {
    auto staged = service::StagedUpload::Create("part", "", 1 << 24);
    ASSERT_TRUE(staged.has_value());
    ASSERT_TRUE((*staged)->Write(std::string(static_cast<std::size_t>(size), 'p')).has_value());
    ASSERT_TRUE((*staged)->Finish().has_value());
    auto part = svc.Multipart->PutPart(*upload, static_cast<std::int64_t>(chosen.size()) + 1, **staged);
    ASSERT_TRUE(part.has_value());
    chosen.push_back({part->PartNumber, part->MD5});
  }
  auto done = svc.Multipart->Complete(userID, project, "big.bin", upload->UploadID, chosen, {},
                                      [](std::string_view, const std::string&) { return std::string(); });
  ASSERT_TRUE(done.has_value()) << done.error().What();
  const auto fileID = static_cast<std::uint64_t>(api.Scalar("SELECT id FROM files WHERE object_key = 'big.bin'"));
  auto second = svc.File->FindByKey(project, "big.bin");
  ASSERT_TRUE(second.has_value());
  auto span = svc.Multipart->PartOf(*second, 2);
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->offset, static_cast<std::uint64_t>(service::MultipartService::kMinPartSize));
  EXPECT_EQ(span->length, 10u);
  EXPECT_EQ(span->count, 2);
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM object_parts WHERE file_id = ?", {fileID}), 1);

  const auto erased = api.Call("DELETE", "/api/v1/files/" + std::to_string(fileID) + "?permanent=true", alice);
  ASSERT_EQ(erased.Code(), 0) << erased.Message();
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM files WHERE id = ?", {fileID}), 0);
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM object_parts"), 0);
}

}  // namespace
}  // namespace corvessa
