#include "fileservice/FmsClient.h"

#include <cstring>

#include "Base/Log.h"

namespace {

// The text of the answer's first child that is not mere layout whitespace: the root
// element's text after an XML declaration, or the root's own text without one.
String FirstChildText(mxml_node_t* tree)
{
    for (mxml_node_t* node = mxmlGetFirstChild(tree); node; node = mxmlGetNextSibling(node)) {
        const char* text = mxmlGetOpaque(node);
        if (mxmlGetType(node) == MXML_OPAQUE && text && strspn(text, " \t\r\n") == strlen(text)) continue;
        return String(text);
    }
    return String();
}

struct TreeDeleter {
    void operator()(mxml_node_t* tree) const { mxmlDelete(tree); }
};
using Tree = std::unique_ptr<mxml_node_t, TreeDeleter>;

}  // namespace

FmsClient::FmsClient(Korvan::RequestProvider&& provider, const String& email, const String& password)
    : Provider(std::move(provider))
{
    Token = AuthenticateUser(email, password);
}

FmsClient::FmsClient(Korvan::RequestProvider&& provider) : Provider(std::move(provider)) { }

String FmsClient::AuthenticateUser(const String& email, const String& password)
{
    mxml_node_t* answer = nullptr;
    Provider.SetXmlResponse(&answer);
    String path("api/xml/AuthenticateUser?email=%s", email.UrlEncoded().CStr());
    path.Append("&userPassword=");
    path.Append(password.UrlEncoded());
    Provider.Get(path, EmptyString);
    Tree tree(answer);
    if (!tree) return String();
    Token = FirstChildText(tree.get());
    return Token;
}

Array<ItemLink> FmsClient::ListItems(const String& path)
{
    mxml_node_t* answer = nullptr;
    Provider.SetXmlResponse(&answer);
    String request("api/xml/ListItems?path=%s&recursive=%s", path.UrlEncoded().CStr(), "true");
    Provider.Get(request, Token);
    Tree tree(answer);
    if (!tree) return Array<ItemLink>();
    return CollectItemLinks(tree.get());
}

Array<ItemLink> CollectItemLinks(mxml_node_t* tree)
{
    Array<ItemLink> links;
    // One grow for the whole listing: growing per link copies every link again each time.
    links.ReserveRoom(CountElements(tree, "ItemLink"));
    for (mxml_node_t* node = mxmlFindElement(tree, tree, "ItemLink", nullptr, nullptr, MXML_DESCEND); node;
         node = mxmlFindElement(node, tree, "ItemLink", nullptr, nullptr, MXML_DESCEND)) {
        ItemLink link(node);
        links.Add(link);
    }
    return links;
}

int32_t FmsClient::GetItem(
    const String& itemPath, void* data, Korvan::RequestWriteFunction write, const String& password)
{
    Provider.SetResponseCallback(write, data);
    String request("Downstream/api/xml/GetItem?itemPath=%s", itemPath.UrlEncoded().CStr());
    if (password.Length > 0) {
        request.Append("&password=");
        request.Append(password.UrlEncoded());
    }
    return Provider.Get(request, Token);
}

int32_t FmsClient::GetEncryptedItem(const String& itemPath, void* data, Korvan::RequestWriteFunction write)
{
    Provider.SetResponseCallback(write, data);
    String request("Downstream/api/xml/GetEncryptedItem?itemPath=%s", itemPath.UrlEncoded().CStr());
    return Provider.Get(request, Token);
}

String FmsClient::CreateItem(Korvan::File* file, const String& targetPath, const String& password)
{
    mxml_node_t* answer = nullptr;
    Provider.SetUploadFile(file);
    Provider.SetXmlResponse(&answer);
    String request("Upstream/api/xml/CreateItem?dstPath=%s&overwrite=%s", targetPath.UrlEncoded().CStr(), "true");
    if (password.Length > 0) {
        request.Append("&password=");
        request.Append(password.UrlEncoded());
    }
    Provider.Post(request, Token);
    Tree tree(answer);
    if (!tree) return String();
    return FirstChildText(tree.get());
}

std::unique_ptr<FmsClient> CreateFmsClient(const String& baseUrl, bool verifyPeer, const String& proxy,
    const String& proxyUser, const String& proxyPassword, const String& login, const String& password)
{
    Korvan::RequestProvider provider(baseUrl, verifyPeer, proxy, proxyUser, proxyPassword);
    if (strcmp(login.CStr(), "auth_token") == 0) {
        Log("Using pre-authenticated token for FMS access\n");
        auto client = std::make_unique<FmsClient>(std::move(provider));
        client->Token = password;
        return client;
    }
    return std::make_unique<FmsClient>(std::move(provider), login, password);
}
