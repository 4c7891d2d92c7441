// The XML document of the updater: the manifest text parsed into a tree that
// the caller walks node by node.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pugi {
class xml_document;
struct xml_node_struct;
struct xml_attribute_struct;
}  // namespace pugi

/// One attribute of an element: a handle into the tree of a CXMLFile, valid
/// while that file lives and until its next LoadXml. A default-constructed or
/// past-the-end attribute is null; its name and value are empty.
class CXMLAttribute {
 public:
  CXMLAttribute() = default;

  explicit operator bool() const { return attribute_ != nullptr; }
  std::u16string Name() const;
  // Entities decoded; tabs and line breaks read as blanks, as XML reads them.
  std::u16string Value() const;
  CXMLAttribute NextAttribute() const;

 private:
  friend class CXMLNode;
  explicit CXMLAttribute(pugi::xml_attribute_struct* attribute) : attribute_(attribute) {}

  pugi::xml_attribute_struct* attribute_ = nullptr;
};

/// One node of the tree of a CXMLFile: a handle with the same validity as
/// CXMLAttribute. Moving past the first or last node gives a null node, on
/// which every call is safe and answers nothing.
class CXMLNode {
 public:
  enum class Kind { kNull, kElement, kText, kCData, kComment, kProcessingInstruction };

  CXMLNode() = default;

  explicit operator bool() const { return node_ != nullptr; }
  Kind GetKind() const;
  // The DOM's node name: the tag of an element, the target of a processing
  // instruction, else "#text", "#cdata-section" or "#comment".
  std::u16string Name() const;
  // The text of a text, CDATA, comment or processing-instruction node; empty
  // for an element.
  std::u16string Value() const;
  CXMLNode FirstChild() const;
  CXMLNode NextSibling() const;
  CXMLAttribute FirstAttribute() const;

 private:
  friend class CXMLFile;
  explicit CXMLNode(pugi::xml_node_struct* node) : node_(node) {}

  pugi::xml_node_struct* node_ = nullptr;
};

/// Owner of one parsed XML document; the updater makes one per manifest on its
/// worker thread. Not thread-safe: one thread uses it and the nodes taken from
/// it. Nodes and attributes point into the tree, so they must not outlive the
/// CXMLFile or be used after the next LoadXml.
class CXMLFile {
 public:
  CXMLFile();
  virtual ~CXMLFile();
  CXMLFile(const CXMLFile&) = delete;
  CXMLFile& operator=(const CXMLFile&) = delete;

  /// Parses `text`, replacing any earlier tree. The text is already decoded,
  /// so an encoding named in its declaration is ignored, and a leading U+FEFF
  /// is taken as a byte-order mark. Text that is only white space between
  /// tags is not kept, as a DOM drops it by default. False for text that is not one
  /// well-formed document (no root, more than one root, text outside the
  /// root, a repeated attribute, a NUL character); the object then holds no
  /// tree. Throws std::bad_alloc only when the text cannot be copied.
  bool LoadXml(std::u16string_view text);
  // Null text is empty text.
  bool LoadXml(const char16_t* text);

  /// The root element; null before a successful load.
  CXMLNode DocumentElement() const;

  /// "config.xml" from construction on; no operation here touches a file.
  const std::u16string& FileName() const { return fileName_; }

 private:
  std::unique_ptr<pugi::xml_document> document_;
  std::u16string fileName_;
};
