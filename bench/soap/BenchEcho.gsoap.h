// Service description of the bare gSOAP baseline of bench_soap: one operation
// with the request and response elements of our getStreamState, so the same
// request bytes reach both services and the answers are the same size.

//gsoap ns service name: BenchEcho
//gsoap ns service style: rpc
//gsoap ns service encoding: encoded
//gsoap ns service namespace: urn:ZentStream
//gsoap ns service location: http://127.0.0.1/
//gsoap ns schema namespace: urn:ZentStream

typedef char* xsd__string;
typedef int xsd__int;

struct ns__stream_state {
  xsd__int ulStateID;
  xsd__string szStateDesc;
};

struct ArrayOfStreamState {
  struct ns__stream_state* __ptr;
  int __size;
};

struct ns__getStreamStateResponse {
  struct ArrayOfStreamState ssl;
  xsd__int result;
};
int ns__getStreamState(xsd__string pwd, xsd__int nStreamID, struct ns__getStreamStateResponse& response);
