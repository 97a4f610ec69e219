#include "controller/file.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/answer.hpp"
#include "api/caller.hpp"
#include "api/request.hpp"
#include "http/multipart.hpp"
#include "model/json.hpp"
#include "service/file.hpp"
#include "service/services.hpp"
#include "utils/text.hpp"

namespace corvessa::controller {
using namespace corvessa::service;
using namespace corvessa::api;
namespace {

constexpr std::string_view kMissingFile = "缺少上传文件字段file";
constexpr std::string_view kRepeatedFile = "上传文件字段file重复";
// Pieces read from the connection at a time: large enough that the disk sees few writes.
constexpr std::size_t kReadChunk = 1024 * 1024;

// Sends the part named "file" into a staged upload; other file parts are read past and dropped. Before
// the first byte of the file is written, `admit` may refuse the upload on the fields read so far.
class FilePartSink : public http::MultipartSink {
 public:
  using Admission = std::function<Status()>;
  FilePartSink(std::int64_t keepLimit, Admission admit) : keepLimit_(keepLimit), admit_(std::move(admit)) {}

  Status OnPartBegin(const http::PartHeader& h) override {
    inFile_ = h.name == "file";
    if (!inFile_) return {};
    if (staged_) {
      repeated_ = true;
      return Err(std::string(kRepeatedFile));
    }
    if (auto st = admit_(); !st) {
      refusal_ = Refusal{h.filename.value_or(""), st.error()};
      return st;
    }
    auto staged = StagedUpload::Create(h.filename.value_or(""), h.contentType, keepLimit_);
    if (!staged) return NoteStorageFailure(staged.error());
    staged_ = std::move(*staged);
    return {};
  }
  Status OnPartData(std::string_view chunk) override {
    if (!inFile_) return {};
    if (auto st = staged_->Write(chunk); !st) return NoteStorageFailure(st.error());
    return {};
  }
  Status OnPartEnd() override {
    if (!inFile_) return {};
    inFile_ = false;
    if (auto st = staged_->Finish(); !st) return NoteStorageFailure(st.error());
    return {};
  }

  // An upload refused before its file was written, with the client's name of the file.
  struct Refusal {
    std::string filename;
    Error error;
  };

  std::unique_ptr<StagedUpload>& Staged() { return staged_; }
  bool Repeated() const { return repeated_; }
  const std::optional<Refusal>& Refused() const { return refusal_; }
  // A failure of the local disk, as opposed to a fault of the request.
  const std::optional<Error>& StorageFailure() const { return storageFailure_; }

 private:
  Status NoteStorageFailure(Error e) {
    storageFailure_ = e;
    return Err(std::move(e));
  }

  std::int64_t keepLimit_;
  Admission admit_;
  std::optional<Refusal> refusal_;
  std::unique_ptr<StagedUpload> staged_;
  bool inFile_ = false;
  bool repeated_ = false;
  std::optional<Error> storageFailure_;
};

// Reads the whole body through the parser; text fields land in `form`, the file part in its delegate.
Status ReadForm(http::Context& c, const std::string& boundary, http::FormCollector& form) {
  http::MultipartParser parser(boundary, form);
  auto buf = std::make_unique<char[]>(kReadChunk);
  for (;;) {
    auto n = c.ReadBodySome(buf.get(), kReadChunk);
    if (!n) return Err(n.error());
    if (*n == 0) break;
    if (auto st = parser.Feed(std::string_view(buf.get(), *n)); !st) return st;
    if (parser.Done()) break;
  }
  return parser.Finish();
}

// The client's file name as the operation log keeps it: bytes that form no UTF-8 character become U+FFFD,
// so a refused name cannot make the log's JSON answers malformed.
std::string LoggedName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t len = UTF8CharLength(name, i);
    out += len == 0 ? std::string_view("\xEF\xBF\xBD") : name.substr(i, len);
    i += len == 0 ? 1 : len;
  }
  return out;
}

// The form's "project_id": 0, which no project has, when it is missing or not a plain decimal number.
std::uint64_t ProjectIDOf(std::string_view text) { return strconvUint(text).value_or(0); }

std::string FieldOr(const http::FormCollector& form, std::string_view name) {
  const auto v = form.Value(name);
  return v ? std::string(*v) : std::string();
}

}  // namespace

void FileController::Upload(http::Context& c) {
  auto boundary = http::BoundaryOf(c.Header("Content-Type"));
  if (!boundary) {
    FailMsg(c, kMissingFile);
    return;
  }
  const std::uint64_t userID = CurrentUserID(c);
  // Fields that came before the file already tell whether the upload can go anywhere: the project is
  // checked then, so a refused upload costs no disk. A file sent first is checked once the body is read.
  http::FormCollector* fields = nullptr;
  auto admit = [&]() -> Status {
    const auto projectID = fields->Value("project_id");
    if (!projectID) return {};
    if (auto target = files->CheckUploadTarget(userID, ProjectIDOf(*projectID)); !target) return Err(target.error());
    return {};
  };
  // Read once, before the content streams in: the part is kept on disk only up to this size.
  FilePartSink sink(files->MaxFileSize(), admit);
  http::FormCollector form(sink);
  fields = &form;
  const auto read = ReadForm(c, *boundary, form);
  // The staged file goes with `sink` on every way out of this handler.
  std::unique_ptr<StagedUpload>& staged = sink.Staged();
  if (!read) {
    if (const auto& refused = sink.Refused()) {
      svc->RecordOpLog(opCtx(c), "upload", "file", 0, LoggedName(refused->filename), false,
                       refused->error.What());
      Fail(c, refused->error);
    } else if (sink.StorageFailure()) {
      const std::string name = staged ? LoggedName(staged->ClientFilename()) : std::string();
      svc->RecordOpLog(opCtx(c), "upload", "file", 0, name, false, sink.StorageFailure()->What());
      Fail(c, *sink.StorageFailure());
    } else {
      FailMsg(c, sink.Repeated() ? kRepeatedFile : kMissingFile);
    }
    return;
  }
  if (!staged) {
    FailMsg(c, kMissingFile);
    return;
  }

  UploadForm uploadFields{FieldOr(form, "path"), FieldOr(form, "visibility"), ClientIP(c)};
  auto file = files->Upload(userID, ProjectIDOf(FieldOr(form, "project_id")), uploadFields, *staged,
                            [&](const File& stored) {
    svc->RecordOpLog(opCtx(c), "upload", "file", stored.ID, stored.Filename, true, "");
  });
  if (!file) {
    svc->RecordOpLog(opCtx(c), "upload", "file", 0, LoggedName(staged->ClientFilename()), false,
                     file.error().What());
    Fail(c, file.error());
    return;
  }
  OK(c, ToJSON(*file));
}

}  // namespace corvessa::controller
