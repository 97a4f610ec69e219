/*
 * Handles the admin requests on roles by turning each into one call on the role service and its
 * result into a JSON answer. Handlers that need an id or a body get those first and return at once
 * when either is missing, so the service sees only parsed input. Changes are written to the
 * operation log after the service has succeeded and before the answer is set.
 */
#include "controller/role.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/answer.hpp"
#include "api/request.hpp"
#include "model/json.hpp"
#include "service/role.hpp"
#include "service/services.hpp"

namespace corvessa::controller {
using namespace corvessa::service;
using namespace corvessa::api;
namespace {

namespace json = boost::json;

// Permissions left out of the body arrive as an empty list, so the service cannot tell that from
// an explicit [].
struct createRoleReq {
  std::string Name;
  std::string Code;
  std::string Description;
  std::vector<std::uint64_t> Permissions;
  static const BodyFields<createRoleReq>& Fields() {
    static const BodyFields<createRoleReq> f{
        Required("name", &createRoleReq::Name),
        Required("code", &createRoleReq::Code),
        Optional("description", &createRoleReq::Description),
        Optional("permissions", &createRoleReq::Permissions),
    };
    return f;
  }
};

// There is no code member: through this handler a role's code cannot be changed after creation.
struct updateRoleReq {
  std::string Name;
  std::string Description;
  // Absent or null leaves the permission set alone; a list, even an empty one, replaces it.
  std::optional<std::vector<std::uint64_t>> Permissions;
  static const BodyFields<updateRoleReq>& Fields() {
    static const BodyFields<updateRoleReq> f{
        Optional("name", &updateRoleReq::Name),
        Optional("description", &updateRoleReq::Description),
        Optional("permissions", &updateRoleReq::Permissions),
    };
    return f;
  }
};

// A plain vector, unlike in updateRoleReq: {} here clears the role's permissions, while the same
// body sent to UpdateRole leaves them as they are.
struct setPermissionsReq {
  std::vector<std::uint64_t> Permissions;  // absent or null: no permissions at all
  static const BodyFields<setPermissionsReq>& Fields() {
    static const BodyFields<setPermissionsReq> f{
        Optional("permissions", &setPermissionsReq::Permissions),
    };
    return f;
  }
};

}  // namespace

void RoleController::ListRoles(http::Context& c) {
  auto roles = svc->Role->ListRoles();
  if (!roles) {
    Fail(c, As(ErrorKind::Internal, roles.error()));
    return;
  }
  OK(c, ToJSONList(*roles));
}

void RoleController::GetRole(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  auto role = svc->Role->GetRole(*id);
  if (!role) {
    // The service's own error is not passed on; the client gets this message whatever the cause.
    Fail(c, As(ErrorKind::Missing, "角色不存在"));
    return;
  }
  OK(c, ToJSON(*role));
}

void RoleController::CreateRole(http::Context& c) {
  createRoleReq req;
  if (!bindJSON(c, req)) return;
  auto role = svc->Role->CreateRole(req.Name, req.Code, req.Description, req.Permissions);
  if (!role) {
    Fail(c, role.error());
    return;
  }
  // The id and name come from the stored role, since the id is not known before the service
  // returns.
  svc->RecordOpLog(opCtx(c), "create", "role", role->ID, role->Name, true, "");
  OK(c, ToJSON(*role));
}

void RoleController::UpdateRole(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  updateRoleReq req;
  if (!bindJSON(c, req)) return;
  auto role = svc->Role->UpdateRole(*id, req.Name, req.Description, req.Permissions);
  if (!role) {
    Fail(c, role.error());
    return;
  }
  // Logs the name the service returned, because req.Name is empty when the caller did not send
  // one.
  svc->RecordOpLog(opCtx(c), "update", "role", *id, role->Name, true, "");
  OK(c, ToJSON(*role));
}

void RoleController::DeleteRole(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  if (auto st = svc->Role->DeleteRole(*id); !st) {
    Fail(c, st.error());
    return;
  }
  svc->RecordOpLog(opCtx(c), "delete", "role", *id, "", true, "");
  OKMsg(c, "角色已删除");
}

void RoleController::SetPermissions(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  setPermissionsReq req;
  if (!bindJSON(c, req)) return;
  if (auto st = svc->Role->SetPermissions(*id, req.Permissions); !st) {
    Fail(c, st.error());
    return;
  }
  // The word "permissions" stands where the other entries put the role's name, which tells this
  // entry from one written by UpdateRole.
  svc->RecordOpLog(opCtx(c), "update", "role", *id, "permissions", true, "");
  OKMsg(c, "角色权限已更新");
}

void RoleController::ListPermissions(http::Context& c) {
  auto groups = svc->Role->PermissionsGrouped();
  if (!groups) {
    Fail(c, As(ErrorKind::Internal, groups.error()));
    return;
  }
  json::array list;
  // Modules gives the order of the groups, which ByModule is only looked up for. Each name in it
  // must be a key of ByModule, or at() throws.
  for (const std::string& module : groups->Modules)
    list.push_back(json::object{{"module", module}, {"permissions", ToJSONList(groups->ByModule.at(module))}});
  OK(c, std::move(list));
}

}  // namespace corvessa::controller
