// Marshalling of IZentStreamSvr through the object door: the stub that turns
// request frames into calls on a stream object, and the proxy that players
// in other processes hold.
#pragma once

/// Registers the stub and the proxy of IZentStreamSvr with the door. Call
/// once, before publishing or creating the class across processes.
///
/// Each call carries the dispatch id (get_ and put_EnableCheckTimer share 17
/// and differ in the dispatch flags) and, for methods with out values, a
/// leading bit mask of the out pointers the caller passed; the stub passes
/// null for the others, as the caller did, and answers only the wanted
/// ones. Out values start at zero or null on the server, as with any [out]
/// parameter. QueryInterface on the proxy offers IUnknown and
/// IZentStreamSvr only.
void RegisterZentStreamMarshal();
