// What the play URL calls a source's bytes.
#pragma once

#include <string>

namespace p2pcore {

/// The media type a file's name gives it ("video/mp4" for "film.mp4", in
/// any case); empty when its extension names none.
std::string MediaTypeOfName(const std::string& name);

/// The type players are told: the origin's when it names media, else the
/// one the name of the file (or the path of its URL, query and fragment
/// aside) gives, else the origin's, else application/octet-stream. Web
/// servers label what they do not know as generic or as something else
/// (an MPEG-TS as a translation file), and browsers will not play that.
std::string PlayContentType(const std::string& origin, const std::string& name);

}  // namespace p2pcore
