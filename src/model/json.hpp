#pragma once
// The JSON form of each record: one key per field in field order, hidden fields left out, date-times as
// RFC 3339 text, absent optional values as null, associations only when loaded.
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "model/records.hpp"

namespace corvessa::inline model {

boost::json::value ToJSON(const Permission& r);
boost::json::value ToJSON(const Role& r);
boost::json::value ToJSON(const User& r);
boost::json::value ToJSON(const APIKey& r);
boost::json::value ToJSON(const Project& r);
boost::json::value ToJSON(const File& r);
boost::json::value ToJSON(const TempLink& r);
boost::json::value ToJSON(const TrafficLog& r);
boost::json::value ToJSON(const Webhook& r);
boost::json::value ToJSON(const SystemSetting& r);
boost::json::value ToJSON(const OperationLog& r);
boost::json::value ToJSON(const SystemLog& r);

// A list of records (or of anything with a ToJSON of its own) as a JSON array, in order.
template <class R>
boost::json::array ToJSONList(const std::vector<R>& rows) {
  boost::json::array list;
  list.reserve(rows.size());
  for (const R& r : rows) list.push_back(ToJSON(r));
  return list;
}

}  // namespace corvessa::inline model
