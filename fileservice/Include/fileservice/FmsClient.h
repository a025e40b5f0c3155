#pragma once
// A session with the file-management web service: one request provider and the token
// that authorizes its calls. Calls block the calling thread and throw
// Korvan::HttpException for every failed request; one call at a time per client.
// Only Provider.Cancel may come from another thread.
#include <cstdint>
#include <memory>

#include "Base/Container/Array.h"
#include "Base/String.h"
#include "fileservice/ItemRecords.h"
#include "fileservice/RequestProvider.h"

namespace Korvan {
class File;
}

class FmsClient {
public:
    Korvan::RequestProvider Provider;
    String Token;  // empty: calls go without an authorization line

    // Logs in with the e-mail address and password (AuthenticateUser).
    FmsClient(Korvan::RequestProvider&& provider, const String& email, const String& password);
    // Starts with an empty token; no request is made.
    explicit FmsClient(Korvan::RequestProvider&& provider);

    // Sends no authorization line, even when the client holds a token.
    String AuthenticateUser(const String& email, const String& password);
    // The folder's items, made as the answer streams by (see CollectItemLinks); empty when the
    // answer is not XML or holds more links than a real answer of the largest size.
    Array<ItemLink> ListItems(const String& path);
    // Stream the item to the write function; return the HTTP status (902 when cancelled).
    int32_t GetItem(
        const String& itemPath, void* data, Korvan::RequestWriteFunction write, const String& password = EmptyString);
    int32_t GetEncryptedItem(const String& itemPath, void* data, Korvan::RequestWriteFunction write);
    // Uploads the file from its current position to its end, replacing an existing item.
    String CreateItem(Korvan::File* file, const String& targetPath, const String& password = EmptyString);
};

// An ItemLink for every "ItemLink" element of an answer that holds any element, in document
// order; empty when the text is not XML or holds more links than a real answer of its size.
Array<ItemLink> CollectItemLinks(const char* xml);

// Logs in, or with the login name "auth_token" takes password as the token. A failed
// login throws and returns no client.
std::unique_ptr<FmsClient> CreateFmsClient(const String& baseUrl, bool verifyPeer, const String& proxy,
    const String& proxyUser, const String& proxyPassword, const String& login, const String& password);
