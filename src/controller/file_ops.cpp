// Handlers of stored files after their upload: listing, reading, downloading, the recycle bin and
// temporary links.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "api/answer.hpp"
#include "api/caller.hpp"
#include "api/download.hpp"
#include "api/request.hpp"
#include "apperr/apperr.hpp"
#include "controller/file.hpp"
#include "http/static.hpp"
#include "model/json.hpp"
#include "service/file.hpp"
#include "service/services.hpp"
#include "utils/mime.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace corvessa::controller {
using namespace corvessa::service;
using namespace corvessa::api;
namespace {

// Characters a filename keeps as they are inside filename*=UTF-8''... (RFC 8187's attr-char, less the few
// that clients are known to trip over); every other byte is %XX.
bool KeptInFilename(unsigned char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  return std::string_view("-_.~$&+").find(static_cast<char>(ch)) != std::string_view::npos;
}

// The name for clients that read only filename="..." (RFC 6266 appendix D): printable ASCII without quotes,
// backslashes or percent signs, which some clients would decode; any other character becomes "_".
std::string ASCIIFallback(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto ch = static_cast<unsigned char>(name[i]);
    if (ch >= 0x80) {
      out += '_';
      i += std::max<std::size_t>(1, UTF8CharLength(name, i));
      continue;
    }
    const bool kept = ch >= 0x20 && ch != 0x7f && ch != '"' && ch != '\\' && ch != '%';
    out += kept ? static_cast<char>(ch) : '_';
    ++i;
  }
  return out;
}

// The request asks only for bytes after the first: the rest of a download, not a download of its own. A
// look (HEAD) is what clients send before they resume.
bool ContinuesDownload(http::Context& c) {
  if (c.Method() == "HEAD") return true;
  const std::string_view header = c.Header("Range");
  if (header.empty()) return false;
  // Against the largest size, a suffix range ("-500") starts after the first byte, as it does on any
  // file longer than what it asks for.
  auto ranges = http::ParseRange(header, std::numeric_limits<std::uint64_t>::max());
  return ranges && !ranges->empty() &&
         std::ranges::all_of(*ranges, [](const http::ByteRange& r) { return r.start > 0; });
}

std::string EscapeFilename(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto ch = static_cast<unsigned char>(c);
    if (KeptInFilename(ch)) {
      out += c;
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0x0f];
    }
  }
  return out;
}

// Sends the opened content by the rules of static content (conditions, ranges, Last-Modified from the
// record's updated_at), as `disposition` ("attachment" or "inline") with the Cache-Control `caching`. The
// content is never sniffed by the browser: an uploaded page must not be taken for something it does not
// claim to be. Users' files come from the console's own origin, so they are also kept from acting as part
// of it: shown in a sandbox (no script, an opaque origin of their own) and never embedded by another site.
void ServeOpened(http::Context& c, OpenedFile& opened, std::string_view disposition, std::string_view caching,
                 FileService& files, std::function<void()> counted = {}) {
  const File& file = opened.file;
  const std::string base(BaseName(file.Filename));
  c.SetHeader("Content-Disposition", std::string(disposition) + "; filename=\"" + ASCIIFallback(base) +
                                         "\"; filename*=UTF-8''" + EscapeFilename(base));
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.SetHeader("Content-Security-Policy", "sandbox");
  c.SetHeader("Cross-Origin-Resource-Policy", "same-origin");
  c.SetHeader("Cache-Control", std::string(caching));
  // A type stored before types were checked is sent only when it is a well-formed one.
  if (!file.MimeType.empty())
    c.SetHeader("Content-Type", IsMediaType(file.MimeType) ? file.MimeType : std::string(kOctetStream));
  http::ContentInfo info;
  info.name = base;
  info.modTime = file.UpdatedAt.IsZero() ? 0 : file.UpdatedAt.sec;
  info.size = opened.content->Size();
  // The content's MD5 names these exact bytes, so it is a strong tag: resumes with If-Range can trust it.
  if (!file.MD5.empty()) info.etag = "\"" + file.MD5 + "\"";
  auto refused = [](http::Context& c, const Error& e) {
    c.RemoveHeader("Content-Disposition");
    Fail(c, e);
  };
  http::ServeContent(c, std::move(opened.content), info,
                     {.gate = DownloadGate(files, opened, refused, std::move(counted))});
}

// The body of POST /files/:id/temp-link; every field may be left out.
struct TempLinkReq {
  std::string Password;
  std::int64_t MaxCount = 0;
  std::int64_t ExpiresIn = 0;

  static const BodyFields<TempLinkReq>& Fields() {
    static const BodyFields<TempLinkReq> f{
        Optional("password", &TempLinkReq::Password),
        Optional("max_count", &TempLinkReq::MaxCount),
        Optional("expires_in", &TempLinkReq::ExpiresIn),
    };
    return f;
  }
};

constexpr std::string_view kTempLinkPath = "/api/v1/files/temp/";

}  // namespace

void FileController::List(http::Context& c) {
  const PageQuery paging = ParsePage(c);
  repository::FileListFilter filter;
  filter.ProjectID = parseUintQuery(c, "project_id");
  filter.Filename = c.Query("filename").value_or("");
  filter.Prefix = SanitizePath(c.Query("prefix").value_or(""));
  filter.Trashed = c.Query("trash") == "true";
  // Any number is taken, cut to the column's width; only 1 and 2 match files.
  filter.Visibility = static_cast<std::int8_t>(parseUintQuery(c, "visibility"));
  filter.Page = paging.page;
  filter.PageSize = paging.pageSize;

  auto page = files->List(CurrentUserID(c), IsAdmin(c), filter);
  if (!page) {
    Fail(c, As(ErrorKind::Internal, page.error()));
    return;
  }
  OKPage(c, ToJSONList(page->list), page->total, paging.page, paging.pageSize);
}

void FileController::GetInfo(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  auto file = files->GetInfo(CurrentUserID(c), *id, IsAdmin(c));
  if (!file) {
    Fail(c, file.error());
    return;
  }
  OK(c, ToJSON(*file));
}

void FileController::Download(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  auto opened = files->Open(CurrentUserID(c), *id, IsAdmin(c));
  if (!opened) {
    Fail(c, opened.error());
    return;
  }
  // Counted before the first byte leaves, once per download however many ranges fetch it; a HEAD request
  // or an answer without content counts nothing.
  auto logged = [&] {
    svc->RecordOpLog(opCtx(c), "download", "file", opened->file.ID, opened->file.Filename, true, "");
  };
  // A signed-in user's file may stay in that user's own cache, never in a shared one.
  ServeOpened(c, *opened, "attachment", "private", *files, logged);
}

void FileController::Delete(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  const bool permanent = c.Query("permanent") == "true";
  auto removed = files->Delete(CurrentUserID(c), *id, IsAdmin(c), permanent);
  if (!removed) {
    Fail(c, removed.error());
    return;
  }
  svc->RecordOpLog(opCtx(c), "delete", "file", *id, removed->Filename, true, "");
  OKMsg(c, permanent ? "文件已彻底删除" : "文件已移入回收站");
}

void FileController::Restore(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  if (auto st = files->Restore(CurrentUserID(c), *id, IsAdmin(c)); !st) {
    Fail(c, st.error());
    return;
  }
  svc->RecordOpLog(opCtx(c), "update", "file", *id, "restore", true, "");
  OKMsg(c, "文件已恢复");
}

void FileController::CreateTempLink(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  TempLinkReq req;
  if (!bindJSON(c, req)) return;
  auto link = files->CreateTempLink(CurrentUserID(c), *id, IsAdmin(c), req.Password, req.MaxCount, req.ExpiresIn);
  if (!link) {
    Fail(c, link.error());
    return;
  }
  svc->RecordOpLog(opCtx(c), "create", "file", *id, "temp_link", true, "");
  boost::json::object data;
  data["token"] = link->Token;
  data["url"] = std::string(kTempLinkPath) + link->Token;
  data["expires_at"] = FormatRFC3339(link->ExpiresAt);
  data["has_password"] = link->HasPwd;
  data["max_count"] = link->MaxCount;
  OK(c, std::move(data));
}

void FileController::TempAccess(http::Context& c) {
  std::string password = c.Query("password").value_or("");
  if (password.empty()) password = std::string(c.Header("X-Link-Password"));
  auto opened = files->ResolveTempLink(std::string(c.Param("token")), password, ClientIP(c), ContinuesDownload(c));
  if (!opened) {
    if (opened.error().Is(apperr::ErrLinkPassword)) NoteFailedAttempt(c);
    Fail(c, opened.error());
    return;
  }
  // Whoever holds the link may fetch it, password or not: no cache keeps a copy.
  ServeOpened(c, *opened, "inline", "no-store", *files);
}

}  // namespace corvessa::controller
