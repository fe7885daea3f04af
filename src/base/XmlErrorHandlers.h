// XmlErrorHandlers: while it lives, libxml2's handlers of last resort on
// this thread (the structured one and the generic one, whose defaults print
// on stderr) are those given; the ones before come back at the end of the
// scope. libxml2 keeps these handlers per thread.
#pragma once

#include <libxml/xmlerror.h>

namespace kivo {

class XmlErrorHandlers {
 public:
  XmlErrorHandlers(void* context, xmlStructuredErrorFunc structured, xmlGenericErrorFunc generic)
      : m_structured(xmlStructuredError),
        m_structuredContext(xmlStructuredErrorContext),
        m_generic(xmlGenericError),
        m_genericContext(xmlGenericErrorContext) {
    xmlSetStructuredErrorFunc(context, structured);
    xmlSetGenericErrorFunc(context, generic);
  }
  ~XmlErrorHandlers() {
    xmlSetGenericErrorFunc(m_genericContext, m_generic);
    xmlSetStructuredErrorFunc(m_structuredContext, m_structured);
  }
  XmlErrorHandlers(const XmlErrorHandlers&) = delete;
  XmlErrorHandlers& operator=(const XmlErrorHandlers&) = delete;

 private:
  xmlStructuredErrorFunc m_structured;
  void* m_structuredContext;
  xmlGenericErrorFunc m_generic;
  void* m_genericContext;
};

}  // namespace kivo
