/*
 * Screens a raw request body by size and attribute count. A cheap count of equals signs lets
 * small, plain requests through unparsed, so kAccept does not mean well-formed XML. Other bodies
 * are parsed once, and that document serves both the attribute count and the look-up of the
 * operation name.
 */
#include "soap/RequestCheck.h"

#include <algorithm>
#include <cstring>
#include <pugixml.hpp>

namespace {

// Cuts at the last colon, so "SOAP-ENV:Body" and "Body" compare equal whatever prefix the client
// chose.
std::string_view LocalName(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

// The operation's element: the first element in the envelope's Body.
std::string_view OperationName(const pugi::xml_document& document) {
  for (pugi::xml_node part : document.document_element().children()) {
    if (part.type() != pugi::node_element || LocalName(part.name()) != "Body") continue;
    for (pugi::xml_node child : part.children())
      if (child.type() == pugi::node_element) return LocalName(child.name());
    return {};
  }
  return {};
}

// Gives the largest attribute count found on a single element, not the total.
size_t MostAttributes(const pugi::xml_document& document) {
  size_t most = 0;
  // A walk without recursion: a deeply nested body must not use the stack.
  pugi::xml_node node = document.first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      size_t count = 0;
      for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) ++count;
      most = std::max(most, count);
    }
    // Goes down first, then to the next sibling, climbing until a parent has one. Climbing past
    // the document gives a null node, which ends the loop.
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling()) node = node.parent();
    if (node) node = node.next_sibling();
  }
  return most;
}

}  // namespace

RequestVerdict CheckRequestBody(std::string_view body, const RequestLimits& limits) {
  // Every attribute has its '=': with few of them in all, no element can
  // have many.
  const size_t equals = static_cast<size_t>(std::count(body.begin(), body.end(), '='));
  if (equals <= limits.maxAttributes && body.size() <= limits.maxSmallBody) return RequestVerdict::kAccept;

  pugi::xml_document document;
  if (!document.load_buffer(body.data(), body.size(), pugi::parse_minimal, pugi::encoding_auto))
    return RequestVerdict::kMalformed;
  // Equals signs in text or values count as well, so a high number is only a suspicion that the
  // walk confirms or clears.
  if (equals > limits.maxAttributes && MostAttributes(document) > limits.maxAttributes)
    return RequestVerdict::kTooManyAttributes;
  if (body.size() > limits.maxSmallBody) {
    // Without an operation element the name is empty, and the body is too large unless the list
    // holds an empty name.
    const std::string_view operation = OperationName(document);
    if (std::find(limits.largeOperations.begin(), limits.largeOperations.end(), operation) ==
        limits.largeOperations.end())
      return RequestVerdict::kTooLarge;
  }
  return RequestVerdict::kAccept;
}
