/*
 * Uploads a file in two queued REST operations driven by the base chain. FileUpload::start checks
 * the input, builds UrlCall and AWSUpload, queues them in that order and passes on the first
 * input. UrlCall sends the file's name and content type, and AWSUpload reads the upload URL from
 * its own input and sends the file through a new reader. The two mutexes guard pointers that other
 * threads copy to ask for progress during the run.
 */
#include "FileUpload.h"

#include "RestUrl.h"
#include "VrJsonSerializer.h"

namespace {

// Used for the URL request's "contentType" and for the PUT's header, so the two cannot differ.
const char kContentType[] = "application/zip";
// 15 seconds for the JSON request, 15 minutes for the file's bytes.
const vruint32 kUrlCallTimeoutMs = 15000;
const vruint32 kUploadTimeoutMs = 900000;
// One chunk fills one block of the HTTP library's body (64 KiB): smaller chunks cost a send and a
// short TLS record each; a larger one would not fit its block.
const vruint32 kChunkSize = 64 * 1024;

// Collects failures into one result: the first wrapped, the others appended to it.
void collect(VrResult& combined, const VrResult& failure, const char* file, vrint32 line) {
    // Successes are ignored, so callers pass in each step's result unchecked.
    if (failure.isSuccess()) return;
    if (combined.isSuccess())
        combined = VrResult(failure, "Error returned", file, line, NULL);
    else
        combined.append(failure, file, line, NULL);
}

VrResult readString(const VrJsonValue& document, const char* key, VrString& out) {
    VrJsonValue member;
    VrResult r = document.getMember(key, member);
    if (r.isSuccess()) r = member.getString(out);
    if (r.isError()) return VrResult(r, "Error occurred", __FILE__, __LINE__, NULL);
    return r;
}

// The name and extension of a path, without its folders.
VrString fileNameOf(const VrString& path) {
    // "/data/a.zip" gives "a.zip"; a path without a slash comes back whole.
    const size_t slash = path.findLastOf("/");
    if (slash == VrString::npos) return path;
    return path.substr(slash + 1);
}

}  // namespace

// There is no error to return from here, so up to three failures are gathered into one log entry;
// of the fields left empty, launch itself refuses just the path.
void UrlCall::prepare(const VrJsonValue& input) {
    VrResult combined(VrError::eNoError);
    VrString value;
    VrResult r = readString(input, "path", value);
    // The three reads share value, so a field is assigned on success alone; otherwise it could
    // take over the text of the read before.
    if (r.isSuccess()) _path = value;
    collect(combined, r, __FILE__, __LINE__);
    r = readString(input, "contentType", value);
    if (r.isSuccess()) _contentType = value;
    collect(combined, r, __FILE__, __LINE__);
    r = readString(input, "destination", value);
    if (r.isSuccess()) _destination = value;
    collect(combined, r, __FILE__, __LINE__);
    if (combined.isError()) combined.logError("%s", "virtual void UrlCall::prepare(const VrJsonValue &)");
}

VrResult UrlCall::launch() {
    if (_path.length() == 0) return VR_RESULT_NEW(VrError::eBadParameter);
    VrJsonValue body(VrJsonValue::kEmptyObject);
    VrResult r = body.setMember("filename", VrJsonValue(fileNameOf(_path)));
    if (r.isSuccess()) r = body.setMember("contentType", VrJsonValue(_contentType));
    VrString text;
    // Each step runs only if the one before succeeded, so an incomplete body is not serialized.
    if (r.isSuccess()) r = VrJsonSerializer::serialize(body, text);
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (!_restCall) return VR_RESULT_NEW(VrError::eNotInitialized);
    return _restCall->send(_destination, text, kUrlCallTimeoutMs, _chain.lock());
}

VrResult AWSUpload::launch() {
    VrString url;
    VrResult r = readString(_input, "uploadUrl", url);
    if (r.isError()) return VR_RESULT_WRAP(r);
    _uploadUrl = url;
    auto reader = std::make_shared<ZelFileBodyReader>(_path, kChunkSize);
    {
        // The reader is published before the send starts, so getProgress reports on this launch
        // and not on an earlier reader.
        VrScopedLock hold(_readerMutex);
        _reader = reader;
    }
    if (!_restCall) return VR_RESULT_NEW(VrError::eNotInitialized);
    return _restCall->sendReader(_uploadUrl, reader, kUploadTimeoutMs, _chain.lock());
}

vruint8 AWSUpload::getProgress() {
    std::shared_ptr<ZelFileBodyReader> reader;
    {
        // The lock covers the copy of the pointer alone; the copy keeps the reader alive if launch
        // replaces it meanwhile.
        VrScopedLock hold(_readerMutex);
        reader = _reader;
    }
    return reader ? reader->getProgress() : 0;
}

bool AWSUpload::getSentFile(struct stat& out) {
    std::shared_ptr<ZelFileBodyReader> reader;
    {
        VrScopedLock hold(_readerMutex);
        reader = _reader;
    }
    return reader && reader->getOpenedFile(out);
}

FileUpload::FileUpload(const VrString& baseAddress, const VrString& endpointPath)
    : _partsMutex("Thread Mutex"), _baseAddress(baseAddress), _endpointPath(endpointPath) {}

void FileUpload::start(const VrJsonValue& input, const std::shared_ptr<IFileTransferOpCallback>& callback) {
    // The checks all run before the outcome is judged, so the callback gets their failures as one
    // result, from within start and with nothing queued.
    VrResult combined(VrError::eNoError);
    // Checked before anything is sent: the address decides where the file goes.
    collect(combined, checkServiceBaseAddress(_baseAddress), __FILE__, __LINE__);
    VrString path;
    collect(combined, readString(input, "path", path), __FILE__, __LINE__);
    // A copy, as input is const; it gains the two members that UrlCall::prepare reads besides
    // "path".
    VrJsonValue first(input);
    collect(combined, first.setMember("destination", VrJsonValue(_baseAddress + _endpointPath + "?url")), __FILE__,
            __LINE__);
    collect(combined, first.setMember("contentType", kContentType), __FILE__, __LINE__);
    if (combined.isError()) {
        if (callback) callback->onFailure(combined);
        return;
    }
    // Both create methods lock _partsMutex themselves, so they are called before it is taken
    // below.
    createUrlCall();
    createAWSUpload(path);
    {
        VrScopedLock hold(_partsMutex);
        // The URL request must come first: its answer holds the "uploadUrl" that the second
        // operation needs.
        queueOperation(_urlCall);
        queueOperation(_awsUpload);
    }
    FileTransferOpChain::start(first, callback);
}

void FileUpload::createUrlCall() {
    auto call = std::make_shared<RESTCall>(1);
    call->addHeader("Content-type", "application/json");
    // The operation points back weakly because this object owns it; strong pointers both ways
    // would keep both alive for good.
    auto made = std::make_shared<UrlCall>(weak_from_this(), call);
    VrScopedLock hold(_partsMutex);
    _urlCall = made;
}

void FileUpload::createAWSUpload(const VrString& path) {
    auto call = std::make_shared<RESTCall>(2);
    call->addHeader("Content-type", kContentType);
    // The path is handed over here because this operation's input is the answer to the URL
    // request, not the caller's input.
    auto made = std::make_shared<AWSUpload>(weak_from_this(), call, path);
    VrScopedLock hold(_partsMutex);
    _awsUpload = made;
}

// Counts the file's bytes alone, so it stays 0 while the URL request runs.
vruint8 FileUpload::getProgress() {
    std::shared_ptr<AWSUpload> upload;
    {
        VrScopedLock hold(_partsMutex);
        upload = _awsUpload;
    }
    return upload ? upload->getProgress() : 0;
}

bool FileUpload::getSentFile(struct stat& out) {
    std::shared_ptr<AWSUpload> upload;
    {
        VrScopedLock hold(_partsMutex);
        upload = _awsUpload;
    }
    return upload && upload->getSentFile(out);
}

void FileUpload::getOutput(const VrJsonValue&, VrString& output) { output.clear(); }

std::shared_ptr<FileUpload> FileUploadFactory::createFileUpload(const VrString& baseAddress,
                                                                const VrString& endpointPath) {
    // Shared ownership is required: weak_from_this gives an empty pointer on an object that no
    // shared_ptr owns, and the operations would then have no chain to answer to.
    return std::make_shared<FileUpload>(baseAddress, endpointPath);
}
