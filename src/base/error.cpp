/*
 * Builds errors as immutable, reference-counted nodes and answers questions by walking them. A
 * node holds plain text, text around a cause, a system error number with its text, or a list of
 * joined errors. message() renders the tree recursively, while is() and errnum() follow the cause
 * links in a loop and recurse only into joined lists.
 */
#include "base/error.h"

#include <cerrno>
#include <optional>

#include "base/errno_text.h"

namespace cofrix {

// A non-empty `joined` makes message() ignore the other fields, and `after` is shown only when
// there is a cause.
struct Error::Node {
  std::string text;              // own message, or what comes before the cause
  std::optional<Error> cause;
  int errnum = 0;
  std::vector<Error> joined;
  std::string after;             // what comes after the cause
};

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::nullopt, 0, {}, {}})) {}

Error Error::wrap(std::string prefix, Error cause) {
  return wrapAround(std::move(prefix) + ": ", std::move(cause), {});
}

Error Error::wrapAround(std::string before, Error cause, std::string after) {
  return Error(std::make_shared<const Node>(
      Node{std::move(before), std::move(cause), 0, {}, std::move(after)}));
}

namespace {
std::string errnoText(int errnum) {
  // The program's messages use the shorter wording users see on the Mac.
  if (errnum == EBUSY) return "resource busy";
  std::string text = errnoDescription(errnum);
  // Lowers the first letter unless a second capital follows, so "No such file" becomes "no such
  // file" while a text starting with an acronym such as "RPC" keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}
}  // namespace

Error Error::fromErrno(int errnum) {
  return Error(std::make_shared<const Node>(Node{errnoText(errnum), std::nullopt, errnum, {}, {}}));
}

Error Error::fromErrno(int errnum, std::string operation) {
  return wrap(std::move(operation), fromErrno(errnum));
}

Error Error::withErrno(int errnum, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::nullopt, errnum, {}, {}}));
}

Error Error::join(std::vector<Error> errors) {
  // A single error keeps its node and so its identity; an empty list still makes a node, whose
  // message is empty.
  if (errors.size() == 1) return std::move(errors.front());
  return Error(std::make_shared<const Node>(Node{{}, std::nullopt, 0, std::move(errors), {}}));
}

std::string Error::message() const {
  const Node& n = *node_;
  if (!n.joined.empty()) {
    std::string out;
    for (size_t i = 0; i < n.joined.size(); ++i) {
      if (i) out += '\n';
      out += n.joined[i].message();
    }
    return out;
  }
  if (n.cause) return n.text + n.cause->message() + n.after;
  return n.text;
}

bool Error::is(const Error& target) const {
  for (const Node* n = node_.get(); n; n = n->cause ? n->cause->node_.get() : nullptr) {
    if (n == target.node_.get()) return true;
    for (const Error& e : n->joined)
      if (e.is(target)) return true;
  }
  return false;
}

int Error::errnum() const {
  for (const Node* n = node_.get(); n; n = n->cause ? n->cause->node_.get() : nullptr) {
    // The outermost non-zero number wins; joined errors are searched in list order.
    if (n->errnum) return n->errnum;
    for (const Error& e : n->joined)
      if (int v = e.errnum()) return v;
  }
  return 0;
}

const Error* Error::cause() const {
  // Points into the shared node, so it is valid only while some copy of this error lives.
  return node_->cause ? &*node_->cause : nullptr;
}

std::unexpected<Error> failErrno(std::string operation) {
  return std::unexpected<Error>(Error::fromErrno(errno, std::move(operation)));
}

}  // namespace cofrix
