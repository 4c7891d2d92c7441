#include "update/XMLFile.h"

#include <pugixml.hpp>

#include <string_view>
#include <unordered_set>

#include "platform/CodePage.h"

namespace {

// Comments and processing instructions are nodes of the walk, as in a DOM.
// Fragment mode keeps text outside the root visible, so that IsWellFormed can
// refuse it instead of pugixml dropping it silently.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_comments | pugi::parse_pi |
                                   pugi::parse_declaration | pugi::parse_doctype | pugi::parse_fragment;

std::u16string Wide(const pugi::char_t* text) { return platform::Utf8ToWide(text); }

bool HasRepeatedAttribute(pugi::xml_node element, std::unordered_set<std::string_view>& seen) {
  seen.clear();
  for (pugi::xml_attribute attribute = element.first_attribute(); attribute;
       attribute = attribute.next_attribute()) {
    if (!seen.insert(attribute.name()).second) return true;
  }
  return false;
}

// The rules of a well-formed document that pugixml lets through: exactly one
// root element, no text beside it, the declaration only first, one document
// type before the root, and no attribute twice on an element. (A declaration
// or document type inside an element is a parse error already.)
bool IsWellFormed(const pugi::xml_document& document) {
  pugi::xml_node root;
  bool seenDoctype = false;
  for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
    switch (node.type()) {
      case pugi::node_element:
        if (root) return false;
        root = node;
        break;
      case pugi::node_declaration:
        if (node != document.first_child()) return false;
        break;
      case pugi::node_doctype:
        if (seenDoctype || root) return false;
        seenDoctype = true;
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        return false;
      default:
        break;
    }
  }
  if (!root) return false;

  // Iterative, so a deeply nested document cannot exhaust the stack.
  std::unordered_set<std::string_view> seen;
  pugi::xml_node node = root;
  for (;;) {
    if (node.type() == pugi::node_element && HasRepeatedAttribute(node, seen)) return false;
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != root && !node.next_sibling()) node = node.parent();
    if (node == root) return true;
    node = node.next_sibling();
  }
}

}  // namespace

std::u16string CXMLAttribute::Name() const { return Wide(pugi::xml_attribute(attribute_).name()); }

std::u16string CXMLAttribute::Value() const { return Wide(pugi::xml_attribute(attribute_).value()); }

CXMLAttribute CXMLAttribute::NextAttribute() const {
  return CXMLAttribute(pugi::xml_attribute(attribute_).next_attribute().internal_object());
}

CXMLNode::Kind CXMLNode::GetKind() const {
  switch (pugi::xml_node(node_).type()) {
    case pugi::node_element:
      return Kind::kElement;
    case pugi::node_pcdata:
      return Kind::kText;
    case pugi::node_cdata:
      return Kind::kCData;
    case pugi::node_comment:
      return Kind::kComment;
    case pugi::node_pi:
      return Kind::kProcessingInstruction;
    default:
      return Kind::kNull;
  }
}

std::u16string CXMLNode::Name() const {
  switch (GetKind()) {
    case Kind::kText:
      return u"#text";
    case Kind::kCData:
      return u"#cdata-section";
    case Kind::kComment:
      return u"#comment";
    default:
      return Wide(pugi::xml_node(node_).name());
  }
}

std::u16string CXMLNode::Value() const { return Wide(pugi::xml_node(node_).value()); }

CXMLNode CXMLNode::FirstChild() const { return CXMLNode(pugi::xml_node(node_).first_child().internal_object()); }

CXMLNode CXMLNode::NextSibling() const { return CXMLNode(pugi::xml_node(node_).next_sibling().internal_object()); }

CXMLAttribute CXMLNode::FirstAttribute() const {
  return CXMLAttribute(pugi::xml_node(node_).first_attribute().internal_object());
}

CXMLFile::CXMLFile() : fileName_(u"config.xml") {}

CXMLFile::~CXMLFile() = default;

bool CXMLFile::LoadXml(std::u16string_view text) {
  if (!document_) document_ = std::make_unique<pugi::xml_document>();
  // pugixml would stop reading at a NUL, which is no XML character anyway.
  if (text.find(u'\0') == std::u16string_view::npos) {
    const std::string utf8 = platform::WideToUtf8(text);
    // Naming the encoding makes pugixml ignore the declaration's: the text is
    // decoded already, whatever the manifest once was.
    if (document_->load_buffer(utf8.data(), utf8.size(), kParseOptions, pugi::encoding_utf8) &&
        IsWellFormed(*document_))
      return true;
  }
  // A failed parse leaves part of a tree; nobody may walk it.
  document_->reset();
  return false;
}

bool CXMLFile::LoadXml(const char16_t* text) {
  return LoadXml(text ? std::u16string_view(text) : std::u16string_view());
}

CXMLNode CXMLFile::DocumentElement() const {
  if (!document_) return CXMLNode();
  return CXMLNode(document_->document_element().internal_object());
}
