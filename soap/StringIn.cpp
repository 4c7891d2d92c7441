// A text read by the generated readers. The runtime reads an empty element
// as the empty text but, unlike a text with content, never enters its id:
// a client that sends one empty text shared by several fields (href="#_1"
// to <x id="_1"/>) got a missing-id fault. Entering it resolves those
// references to the empty text, as any other.
#include "stdsoap2.h"

char** zent_instring(struct soap* soap, const char* tag, char** a, const char* type, int t) {
  a = soap_instring(soap, tag, a, type, t, 1, 0, -1, nullptr);
  if (a && *a && !**a && !soap->body && *soap->id &&
      !soap_id_enter(soap, soap->id, *a, t, sizeof(char*), nullptr, nullptr, nullptr, nullptr))
    return nullptr;
  return a;
}
