/*
 * Uploads a package file in chunks to a regional upload API, resuming from whatever offset the
 * server reports. `RunUpload` validates the chunk size, opens the reader, resolves the base URL
 * and builds a `PackageUploader`, whose `UploadPackage` first obtains an access token and then
 * runs `uploadLoop`. The first chunk is sent by POST, which yields the file id from the Location
 * header; every later chunk is a PATCH to that id, and each answer's offset is where the next read
 * starts. Every message that reaches the user passes through `Redact` with the refresh token and,
 * once obtained, the access token.
 */
#include "upload/package_uploader.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>

#include "upload/access_token.h"
#include "upload/duration.h"
#include "upload/endpoints.h"
#include "upload/progress_bar.h"
#include "upload/secrets.h"

namespace tally::upload {
namespace {

// Case-insensitive equality: equal lengths and neither string ordering before the other.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !CaseInsensitiveLess()(a, b) && !CaseInsensitiveLess()(b, a);
}

// Captures the last path segment, ignoring one trailing slash: "/di/v1/orgs/7/upload/abc/" yields
// "abc".
const std::regex& reExtractFileID() {
  static const std::regex re("([^/]+)/?$");
  return re;
}

}  // namespace

// An explicit upload URL wins; otherwise an empty region means US, and names match in any case, so
// "eu" gives the EU endpoint.
Result<std::string> getUploadUrl(const std::string& uploadUrl, const std::string& region) {
  if (!uploadUrl.empty()) return uploadUrl;
  if (region.empty() || equalFold(region, USRegion)) return std::string(USEndpoint);
  if (equalFold(region, EURegion)) return std::string(EUEndpoint);
  if (equalFold(region, APRegion)) return std::string(APEndpoint);
  if (equalFold(region, StagingRegion)) return std::string(StagingEndpoint);
  return Errorf("Unknown region '{}'", region);
}

// Maps the user's spelling to the exact name the token module requires, e.g. "staging" to
// "Staging"; an empty or unmatched name falls back to "US".
std::string tokenRegion(const std::string& region) {
  for (std::string_view name : {USRegion, EURegion, APRegion, StagingRegion}) {
    if (equalFold(region, name)) return std::string(name);
  }
  return std::string(USRegion);
}

// A Location that is empty or made only of slashes has no segment to capture and gives the error.
Result<std::string> extractIDFromPath(const std::string& location) {
  std::smatch m;
  if (!std::regex_search(location, m, reExtractFileID())) {
    return MakeError("Failed to extract file ID from path. Please contact Korvane support.");
  }
  return m[1].str();
}

PackageUploader::PackageUploader(std::unique_ptr<PackageReaderCloser> reader,
                                 std::unique_ptr<RequestDoer> doer, const Settings& settings,
                                 const UploadOptions& options)
    : packageReader_(std::move(reader)),
      requestDoer_(std::move(doer)),
      refreshToken_(settings.RefreshToken),
      connectionName_(settings.ConnectionName),
      apiVersion_(settings.ApiVersion),
      region_(settings.Region),
      orgId_(settings.OrgId),
      options_(options) {
  uploadState_.sessionId = settings.SessionId;
}

// The token is fetched once and cached; it must be set before `uploadChunk`, which dereferences
// it.
Error PackageUploader::resolveIAMToken() {
  if (iamToken_) return Error();
  auto token = ResolveAccessToken(refreshToken_, tokenRegion(region_));
  if (!token.ok()) return token.error();
  // Stored as a ready header value, e.g. "Bearer abc".
  iamToken_ = token->TokenType + " " + token->AccessToken;
  return Error();
}

std::string PackageUploader::getFormattedUrlPath() const {
  // With API version "2", org "7" and file id "f1" this gives "di/v2/orgs/7/upload/f1"; before the
  // first POST the id segment is absent.
  std::string path = fmt::format("{}/v{}/orgs/{}/upload", "di", apiVersion_, orgId_);
  if (uploadState_.fileId) path += "/" + *uploadState_.fileId;
  return path;
}

RequestData PackageUploader::requestData(std::string chunk) const {
  RequestData data;
  data.Payload = std::move(chunk);
  data.UrlPath = getFormattedUrlPath();
  data.Headers["Tus-Resumable"] = "1.0.0";
  data.Headers["DataSource_Name"] = connectionName_;
  data.Headers["Upload-Offset"] = std::to_string(uploadState_.uploadOffset);
  data.Headers["Upload-Length"] = std::to_string(uploadState_.fileSize);
  return data;
}

// With a file id already known the chunk is appended by PATCH; otherwise this is the creating
// POST, which may carry the session id given in the settings.
Error PackageUploader::uploadChunk(std::string chunk) {
  if (uploadState_.fileId) {
    auto r = requestDoer_->DoPatch(requestData(std::move(chunk)), *iamToken_);
    if (!r.ok()) return r.error();
    uploadState_.uploadOffset = r->UploadOffset;
    return Error();
  }
  RequestData data = requestData(std::move(chunk));
  if (!uploadState_.sessionId.empty()) data.Headers["Session_UID"] = uploadState_.sessionId;
  auto r = requestDoer_->DoPost(data, *iamToken_);
  if (!r.ok()) return r.error();
  auto id = extractIDFromPath(r->Location);
  if (!id.ok()) return id.error();
  uploadState_.fileId = *id;
  uploadState_.uploadOffset = r->UploadOffset;
  // The server's session id replaces the configured one and is what the error messages and the
  // final report show as the trace id.
  uploadState_.sessionId = r->SessionUID;
  return Error();
}

Result<PackageUploader::Offsets> PackageUploader::uploadChunkWithOffsetsTracked(
    std::string chunk, std::int64_t bytesRead) {
  Offsets o;
  o.before = uploadState_.uploadOffset;
  TALLY_TRY(uploadChunk(std::move(chunk)));
  o.after = uploadState_.uploadOffset;
  // Where the server would stand had it taken every byte read, e.g. 4096 before plus 1000 read
  // gives 5000.
  o.expectedEnd = o.before + bytesRead;
  return o;
}

Error PackageUploader::generateUploadError(const Error& err) const {
  return Wrapf(err, "Unfinished upload, trace id: '{}'", uploadState_.sessionId);
}

// Each pass reads at `uploadOffset`, which the last answer has set, so a server that took fewer
// bytes gets the missing ones again on the next pass.
Error PackageUploader::uploadLoop(ProgressBar& bar) {
  int stalled = 0;
  for (;;) {
    Chunk chunk = packageReader_->ReadChunk(uploadState_.uploadOffset);
    const bool eof = chunk.err && chunk.err.Kind() == ErrorKind::EndOfFile;
    if (chunk.err && !eof) return generateUploadError(chunk.err);
    // EOF with nothing read means the file ended exactly on a chunk boundary and everything was
    // sent.
    if (eof && chunk.count == 0) return Error();

    auto o = uploadChunkWithOffsetsTracked(std::move(chunk.bytes), chunk.count);
    if (!o.ok()) return generateUploadError(o.error());
    bar.Add(o->after - o->before);

    if (o->after == o->expectedEnd) {
      // If the last, short chunk was not fully taken, the loop falls through and sends the
      // remainder from the new offset.
      if (eof) return Error();  // the last, partial chunk
      continue;
    }
    // The server took a different amount than was sent. Re-sending from its
    // offset is the protocol; a server that never moves forward would keep us
    // here for ever, so give up after a few chunks without progress.
    stalled = o->after > o->before ? 0 : stalled + 1;
    if (stalled >= options_.maxStalledChunks) {
      return generateUploadError(
          Errorf("Upload made no progress: the server reported offset {} after {} consecutive "
                 "chunks without advancing",
                 o->after, stalled));
    }
    if (Error e = packageReader_->Seek(o->after)) return generateUploadError(e);
  }
}

// The progress bar is drawn on the error stream and the status text on the output stream, each
// defaulting to the process's standard stream.
Error PackageUploader::UploadPackage() {
  std::ostream& out = options_.out ? *options_.out : std::cout;
  std::ostream& err = options_.err ? *options_.err : std::cerr;
  if (Error e = resolveIAMToken()) {
    // The token failure is the news; the reader has nothing left to lose.
    (void)packageReader_->Close();
    return generateUploadError(e);
  }
  uploadState_.fileSize = packageReader_->FileSize();
  ProgressBar bar(err, uploadState_.fileSize, options_.redrawInterval);
  bar.Start();
  const auto start = std::chrono::steady_clock::now();
  out << "\nStarting package upload.\n\n" << std::flush;

  // The time is taken before the reader is closed, whatever the loop's outcome.
  Error result = uploadLoop(bar);
  totalUploadTime_ = std::chrono::steady_clock::now() - start;
  // The reader was only read from; whether its close succeeds changes nothing
  // about what the server holds.
  (void)packageReader_->Close();
  if (result) {
    bar.Stop();
    return result;
  }
  bar.Finish();
  out << "\n" << std::flush;
  return Error();
}

Result<std::string> RunUpload(const Settings& settings, const UploadOptions& options) {
  std::ostream& out = options.out ? *options.out : std::cout;
  std::vector<std::string> secrets{settings.RefreshToken};
  auto clean = [&](std::string text) { return Redact(std::move(text), secrets); };

  // Zero would report success without sending a byte, and a negative size has
  // no meaning; refuse both before anything goes over the network.
  if (settings.UploadChunkSize <= 0) {
    // Reported as is: the refresh token does not appear in this message.
    return Errorf("Invalid upload chunk size {}: uploadChunkSize must be greater than 0.",
                  settings.UploadChunkSize);
  }
  auto reader = NewPackageReader(settings.File, settings.UploadChunkSize);
  if (!reader.ok()) {
    return Errorf(
        "Error reading zip file. Please check if the path is correct.\n\nError details: '{}'",
        clean(reader.error().Message()));
  }
  auto url = getUploadUrl(settings.UploadUrl, settings.Region);
  if (!url.ok()) {
    (void)(*reader)->Close();  // nothing was read; the region is what failed
    return Errorf("Failed to resolve uploadURL: {}", clean(url.error().Message()));
  }
  PackageUploader uploader(std::move(*reader),
                           std::make_unique<RequestHandler>(*url, RetryClient(options.retry)),
                           settings, options);
  Error err = uploader.UploadPackage();
  // The access token exists only if it was resolved, so it can only be redacted from messages
  // built after the upload.
  if (uploader.IamToken()) {
    // "<type> <token>": both the whole value and the bare token stay secret.
    secrets.push_back(*uploader.IamToken());
    auto space = uploader.IamToken()->find(' ');
    // A value ending in the space, such as "Bearer ", adds no second secret.
    if (space != std::string::npos && space + 1 < uploader.IamToken()->size()) {
      secrets.push_back(uploader.IamToken()->substr(space + 1));
    }
  }
  out << "\n" << std::flush;
  const std::string traceId = clean(uploader.TraceId());
  const std::string total = FormatDuration(uploader.TotalUploadTime());
  if (err) {
    return Errorf(
        "Error uploading package. Trace id: {}, Total upload time: {}\n\nError details: '{}'",
        traceId, total, clean(err.Message()));
  }
  return fmt::format("Successfully uploaded package! Trace id: {}, Total upload time: {}",
                     traceId, total);
}

// Flushes both the C++ stream and C stdio before `exit(1)`, so the message is not lost.
void FatalMessage(const std::string& message) {
  std::cout << message << '\n';
  std::cout.flush();
  std::fflush(stdout);
  std::exit(1);
}

void ExecuteWithSettings(const Settings& settings) {
  // The endpoint override must be set before `RunUpload`, because the token exchange reads
  // `OverrideEndpoint`; an empty value leaves the regional endpoint in use.
  if (const char* override = std::getenv(std::string(TokenEndpointEnvVar).c_str());
      override && *override) {
    OverrideEndpoint = override;
  }
  UploadOptions options;
  auto outcome = RunUpload(settings, options);
  if (!outcome.ok()) Fatal("{}", outcome.error().Message());
  std::cout << *outcome << '\n';
  std::cout.flush();
  std::fflush(stdout);
  // This function never returns: success exits with status 0.
  std::exit(0);
}

}  // namespace tally::upload
