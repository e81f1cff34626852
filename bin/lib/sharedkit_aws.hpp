#pragma once
// CommonAws::get_private_subnets: from the route tables of one VPC, the subnets that send their
// traffic to each gateway of a gateway info map, appended in place to each gateway record's
// private_subnets.
//
// Shapes it accepts, so that the finders' own records and options fit without change:
// - ec2_client: anything with call(operation, params) -> nlohmann::ordered_json
//   (platform::aws::Client);
// - args: any record with a text member `vpc` (FinderOptions);
// - gwInfos: a map from route-target id to records (or pointers to records) that have a
//   `private_subnets` list of texts: GwInfoMap<Record> keeps insertion order; std::map works too.
//
// The VPC's main route table is recognised by its association's "Main" flag: a gateway (edge)
// association carries no "SubnetId" either, and must not make its table the main one.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

namespace vantorel_trialkit::bin::lib {

// A map that iterates in insertion order; references to its values stay valid as it grows.
template <typename Key, typename Value>
class InsertionOrderedMap {
 public:
  using value_type = std::pair<const Key, Value>;
  using iterator = typename std::deque<value_type>::iterator;
  using const_iterator = typename std::deque<value_type>::const_iterator;

  // Inserts when the key is new; returns the entry and whether it was inserted.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const Key& key, Args&&... args) {
    auto it = index_.find(key);
    if (it != index_.end()) return {items_.begin() + static_cast<std::ptrdiff_t>(it->second), false};
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    index_.emplace(key, items_.size() - 1);
    return {items_.end() - 1, true};
  }
  std::pair<iterator, bool> insert(value_type v) { return try_emplace(v.first, std::move(v.second)); }
  Value& operator[](const Key& key) { return try_emplace(key).first->second; }
  Value& at(const Key& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("no such key");
    return it->second;
  }
  iterator find(const Key& key) {
    auto it = index_.find(key);
    return it == index_.end() ? items_.end() : items_.begin() + static_cast<std::ptrdiff_t>(it->second);
  }
  const_iterator find(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? items_.end() : items_.begin() + static_cast<std::ptrdiff_t>(it->second);
  }
  bool contains(const Key& key) const { return index_.count(key) != 0; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  std::deque<value_type> items_;
  std::unordered_map<Key, std::size_t> index_;
};

// The gateway info map of the NAT and spoke finders.
template <typename Record>
using GwInfoMap = InsertionOrderedMap<std::string, Record>;

namespace sharedkit_aws_detail {

using Call = std::function<nlohmann::ordered_json(const std::string& operation,
                                                  const nlohmann::ordered_json& params)>;

// The resolver itself, over a request function and callbacks into the caller's map.
void resolve_private_subnets(const Call& call, const std::string& vpc, const std::string& route_target,
                             const std::function<bool(const std::string&)>& is_gateway,
                             const std::function<void(const std::string&, const std::string&)>& append);

template <typename T>
auto& record_of(T& value) {
  if constexpr (std::is_pointer_v<std::decay_t<T>>) {
    return *value;
  } else if constexpr (requires { value.get(); *value; }) {
    return *value;  // shared_ptr, unique_ptr
  } else {
    return value;
  }
}

}  // namespace sharedkit_aws_detail

class CommonAws {
 public:
  template <typename Ec2Client, typename Args, typename GwInfos>
  static void get_private_subnets(const Ec2Client& ec2_client, const Args& args, GwInfos& gwInfos,
                                  const std::string& route_target) {
    namespace d = sharedkit_aws_detail;
    d::resolve_private_subnets(
        [&](const std::string& op, const nlohmann::ordered_json& params) { return ec2_client.call(op, params); },
        std::string(args.vpc), route_target,
        [&](const std::string& id) { return gwInfos.find(id) != gwInfos.end(); },
        [&](const std::string& id, const std::string& subnet) {
          d::record_of(gwInfos.find(id)->second).private_subnets.push_back(subnet);
        });
  }
};

}  // namespace vantorel_trialkit::bin::lib
