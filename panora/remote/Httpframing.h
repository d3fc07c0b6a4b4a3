// The faults of a request's framing that libmicrohttpd lets through, judged
// on the head it parsed: fields that must come once, a Host that HTTP/1.1
// requires, folded lines and NUL bytes.
#pragma once

#include <string>

struct MHD_Connection;

namespace panora::remote::http {

// 0 when the head is framed soundly, else 400; `detail` says why.
int framingFault(MHD_Connection* c, const char* method, const char* version, std::string& detail);

} // namespace panora::remote::http
