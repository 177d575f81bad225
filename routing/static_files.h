#pragma once

#include <string>
#include <string_view>

#include <hs/http/http_types.h>

namespace hs {

struct StaticFileOptions {
    // The file a request for a directory is answered with; a directory without it is 404.
    std::string index = "index.html";
};

// A handler that serves the files beneath `directory`, for a route whose last segment is a
// wildcard: `router.get("/static/*path", static_files("/srv/www"))` answers /static/css/a.css
// with /srv/www/css/a.css. HEAD is answered by the same handler (the router's head_from_get).
//
// The captured path is percent-decoded and opened beneath the directory by the kernel
// (openat2(2) with RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS): ".." that would climb out of it,
// an absolute path and a symbolic link that leads out of it are refused by the resolution itself,
// whatever encoding brought them; a link that stays inside is followed. Only regular files are
// served. A path with a bad escape or a NUL byte, a missing file, a refused path and a directory
// without its index file are all answered "404 Not Found", so that a client learns nothing of
// what lies outside.
//
// An answer carries Content-Type (from the file's extension, application/octet-stream when it is
// unknown), Last-Modified, a strong ETag (made of the file's inode, size and modification time)
// and "Accept-Ranges: bytes". Conditional GET and HEAD (RFC 9110 section 13.2.2): an
// If-None-Match that matches the ETag by weak comparison, or, without If-None-Match, an
// If-Modified-Since not older than the file, is answered 304. A GET with one byte range is
// answered 206 with Content-Range, or 416 with "Content-Range: bytes */SIZE" when the range starts
// past the end; several ranges, a malformed Range and one under an If-Range that no longer
// matches get the whole file (200). The body is the open file (set_file_body), never read into
// memory by the handler.
//
// The directory is opened once, here: what its path names later does not matter, and the
// handler may run on any thread. Throws std::system_error when it cannot be opened, and when the
// kernel has no openat2 (before Linux 5.6, or a seccomp filter that hides it): the handler never
// falls back to resolving paths itself.
Handler static_files(const std::string& directory, StaticFileOptions options = {});

// The Content-Type a file of this name is served with: from its extension, without letter case
// ("text/html; charset=utf-8" for a.HTML), or "application/octet-stream".
std::string_view content_type_for(std::string_view file_name);

}  // namespace hs
