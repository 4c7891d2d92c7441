// The start tag of a SOAP-encoded array as the service writes it:
// xsi:type="SOAP-ENC:Array", then SOAP-ENC:arrayType="T[n]" (SOAP 1.1) or
// SOAP-ENC:itemType="T" SOAP-ENC:arraySize="n" (SOAP 1.2). An empty array
// (no type text) is the bare element.
#include <string>

#include "stdsoap2.h"

int zent_array_begin_out(struct soap* soap, const char* tag, int id, const char* type) {
  if (!type || !*type || soap->version == 0) return soap_element_begin_out(soap, tag, id, nullptr);
  if (soap_element(soap, tag, id, "SOAP-ENC:Array")) return soap->error;
  if (soap->version == 1) {
    if (soap_attribute(soap, "SOAP-ENC:arrayType", type)) return soap->error;
  } else {
    const std::string text(type);
    const size_t open = text.find('[');
    const std::string item = text.substr(0, open);
    const std::string size = open == std::string::npos ? std::string() : text.substr(open + 1, text.find(']', open) - open - 1);
    if (soap_attribute(soap, "SOAP-ENC:itemType", item.c_str())) return soap->error;
    if (!size.empty() && soap_attribute(soap, "SOAP-ENC:arraySize", size.c_str())) return soap->error;
  }
  return soap_element_start_end_out(soap, nullptr);
}
