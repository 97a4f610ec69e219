#include "controller/link.hpp"

#include <string>

#include <boost/json.hpp>

#include "api/answer.hpp"
#include "api/caller.hpp"
#include "api/request.hpp"
#include "apperr/apperr.hpp"
#include "model/json.hpp"
#include "service/link.hpp"
#include "service/services.hpp"
#include "utils/text.hpp"

namespace corvessa::controller {
namespace {

namespace json = boost::json;

// The stored link as every answer shows it, with what the console needs to show it: the file's name and
// project, and the path that opens it.
json::value LinkJSON(const repository::LinkedFile& entry) {
  json::object o = ToJSON(entry.link).as_object();
  o["file_name"] = entry.file ? std::string(BaseName(entry.file->Filename)) : std::string();
  o["project_id"] = entry.file ? entry.file->ProjectID : 0;
  o["url"] = "/api/v1/files/temp/" + entry.link.Token;
  return o;
}

}  // namespace

void LinkController::List(http::Context& c) {
  const api::PageQuery pq = api::ParsePage(c);
  const bool all = c.Query("all").value_or("") == "true";
  auto page = svc->Link->List(api::CurrentUserID(c), api::IsAdmin(c), all, pq.page, pq.pageSize);
  if (!page) {
    api::Fail(c, As(ErrorKind::Internal, page.error()));
    return;
  }
  json::array list;
  for (const auto& entry : page->list) list.push_back(LinkJSON(entry));
  api::OKPage(c, std::move(list), page->total, pq.page, pq.pageSize);
}

void LinkController::Revoke(http::Context& c) {
  const auto id = api::paramID(c);
  if (!id) return;
  auto link = svc->Link->Revoke(api::CurrentUserID(c), api::IsAdmin(c), *id);
  if (!link) {
    // A link that is not the caller's, or not there at all, is simply not found.
    api::Fail(c, link.error().Is(apperr::ErrNotFound) ? As(ErrorKind::Missing, link.error()) : link.error());
    return;
  }
  svc->RecordOpLog(opCtx(c), "delete", "temp_link", *id, "", true, "");
  api::OKMsg(c, "链接已撤销");
}

}  // namespace corvessa::controller
