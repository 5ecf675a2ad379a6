#pragma once
// The upload of one file to the file-upload service, as a chain of two REST operations: a POST
// to the environment's endpoint that answers with an "uploadUrl", then a PUT of the file's bytes
// to that URL.
//
//   auto upload = FileUploadFactory().createFileUpload(baseAddress, endpointPath);
//   upload->start({"path": file}, sync);   // then wait on the sync object
#include <sys/stat.h>

#include <memory>

#include "FileTransferOpChain.h"
#include "RESTCall.h"
#include "RestCallLauncher.h"
#include "ZelFileBodyReader.h"

// Asks the service for an upload URL: POST {"contentType", "filename"} to the destination.
class UrlCall : public RestCallLauncher {
public:
    UrlCall(const std::weak_ptr<IRestCallback>& chain, const std::shared_ptr<RESTCall>& restCall)
        : RestCallLauncher(chain, restCall) {}

    // Takes "path", "contentType" and "destination"; what cannot be read is logged and left empty.
    void prepare(const VrJsonValue& input) override;
    // 2005 without a path; else the REST call's send.
    VrResult launch() override;
    void getUrl(VrString& out) override { out = _destination; }

private:
    VrString _path;
    VrString _contentType;
    VrString _destination;
};

// Puts the file's bytes to the "uploadUrl" of its input.
class AWSUpload : public RestCallLauncher {
public:
    AWSUpload(const std::weak_ptr<IRestCallback>& chain, const std::shared_ptr<RESTCall>& restCall,
              const VrString& path)
        : RestCallLauncher(chain, restCall), _path(path), _readerMutex("Thread Mutex") {}

    void prepare(const VrJsonValue& input) override { _input = input; }
    // Fails when the input has no string "uploadUrl"; else the REST call's send of a new reader.
    VrResult launch() override;
    void getUrl(VrString& out) override { out = _uploadUrl; }
    // Percent of the file sent so far; 0 before the upload started.
    vruint8 getProgress();
    // The file the PUT's body was read from, as it was opened; false before that.
    bool getSentFile(struct stat& out);

private:
    VrJsonValue _input;
    VrString _path;
    VrString _uploadUrl;
    // The reader is replaced on the notify thread while any thread may ask for the progress.
    VrMutex _readerMutex;
    std::shared_ptr<ZelFileBodyReader> _reader;
};

class FileUpload : public FileTransferOpChain {
public:
    // baseAddress is "https://" host [":" port]; endpointPath starts with "/".
    FileUpload(const VrString& baseAddress, const VrString& endpointPath);

    // input: {"path": the file}. A base address of another form fails with 2005, no request sent.
    void start(const VrJsonValue& input, const std::shared_ptr<IFileTransferOpCallback>& callback) override;
    vruint8 getProgress() override;
    // The file whose bytes were put, as it was when opened for it (device, inode, size,
    // modification time): false when no body was read.
    bool getSentFile(struct stat& out);
    // Always empty.
    void getOutput(const VrJsonValue& lastAnswer, VrString& output) override;

    virtual void createUrlCall();
    virtual void createAWSUpload(const VrString& path);

private:
    VrMutex _partsMutex;
    std::shared_ptr<UrlCall> _urlCall;
    std::shared_ptr<AWSUpload> _awsUpload;
    VrString _baseAddress;
    VrString _endpointPath;
};

class FileUploadFactory {
public:
    virtual std::shared_ptr<FileUpload> createFileUpload(const VrString& baseAddress, const VrString& endpointPath);
    virtual ~FileUploadFactory() {}
};
