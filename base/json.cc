// Decoding JSON from outside: bounded nesting, linear time, nothing after
// the value.
#include "base/json.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "base/format.h"

namespace tarvo {
namespace {

// Builds the value without recursion. Object members are appended straight
// to the member list, with a hash of the keys seen so far to let a repeated
// key replace the earlier value, so an object of n keys costs O(n).
class BoundedBuilder : public nlohmann::json_sax<Json> {
 public:
  BoundedBuilder(Json* root, int maxDepth) : root_(root), maxDepth_(maxDepth) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& f = stack_.back();
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        *f.value->get_ptr<Json::object_t*>());
    auto [it, fresh] = f.index.try_emplace(k, members.size());
    if (fresh) {
      members.emplace_back(std::move(k), nullptr);
    } else {
      members[it->second].second = nullptr;
    }
    pending_ = &members[it->second].second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    std::unordered_map<std::string, size_t> index;  // objects only
  };

  // Where the next value goes: the root, the member named by the last key,
  // or the end of the innermost array.
  Json* slot() {
    if (stack_.empty()) return root_;
    Json* top = stack_.back().value;
    if (top->is_array()) {
      top->get_ptr<Json::array_t*>()->emplace_back(nullptr);
      return &top->get_ptr<Json::array_t*>()->back();
    }
    return pending_;
  }
  bool put(Json v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Json empty) {
    if (static_cast<int>(stack_.size()) >= maxDepth_) {
      error_ = Format("json: nested deeper than %d levels", maxDepth_);
      return false;
    }
    Json* v = slot();
    *v = std::move(empty);
    stack_.push_back(Frame{v, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json* root_;
  int maxDepth_;
  std::vector<Frame> stack_;
  Json* pending_ = nullptr;
  std::string error_;
};

}  // namespace

Result<Json> DecodeJsonBounded(std::string_view text, int maxDepth) {
  // The parser takes a NUL byte for the end of the input; in JSON text it
  // can only be an error.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Errorf("json: invalid character NUL at offset %d", nul);
  }
  Json root;
  BoundedBuilder builder(&root, maxDepth);
  bool ok =
      Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                      /*strict=*/true);
  if (!ok) return Error(builder.error().empty() ? "json: invalid input" : builder.error());
  return root;
}

}  // namespace tarvo
