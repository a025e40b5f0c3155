#include "fileservice/FmsClient.h"

#include <cstring>

#include "Base/Log.h"
#include "fileservice/XmlReading.h"

using Korvan::XmlReading;

namespace {

// AnswerText reads no further than the top node, one layout node, the first other child and
// that child's first child: the first four nodes of the answer.
constexpr XmlReading OneValueAnswer {.Leading = 4};

// A real item link takes 440 bytes or more (its ItemDATA with the fields the service always
// sends): no answer holds more than one per this many bytes.
constexpr uint64_t MinBytesPerItemLink = 256;

// The text of the answer's first child that is not mere layout whitespace: the root
// element's text after an XML declaration, or the root's own text without one.
String AnswerText(mxml_node_t* tree)
{
    for (mxml_node_t* node = mxmlGetFirstChild(tree); node; node = mxmlGetNextSibling(node)) {
        const char* text = mxmlGetOpaque(node);
        if (mxmlGetType(node) == MXML_OPAQUE && text && strspn(text, " \t\r\n") == strlen(text)) continue;
        return String(text);
    }
    return String();
}

using Tree = Korvan::XmlTree;

struct LinkCollector {
    Array<ItemLink> Links;
    uint32_t Limit;
};

// Every field of a link is read from an element below it: an element without any holds
// nothing to record.
bool CollectLink(mxml_node_t* element, void* data)
{
    LinkCollector& collector = *static_cast<LinkCollector*>(data);
    if (!mxmlFindElement(element, element, nullptr, nullptr, nullptr, MXML_DESCEND)) return true;
    if (!Korvan::RoomForOneMore(collector.Links, collector.Limit)) {
        Log("Item answer holds more than %u item links, refused\n", collector.Limit);
        return false;
    }
    *collector.Links.AddN(1, false) = ItemLink(element);
    return true;
}

XmlReading ItemLinks(LinkCollector& collector)
{
    return XmlReading {.Element = "ItemLink", .Each = CollectLink, .Data = &collector};
}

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
    Provider.SetXmlResponse(&answer, OneValueAnswer);
    String path("api/xml/AuthenticateUser?email=%s", email.UrlEncoded().CStr());
    path.Append("&userPassword=");
    path.Append(password.UrlEncoded());
    Provider.Get(path, EmptyString);
    Tree tree(answer);
    if (!tree) return String();
    Token = AnswerText(tree.get());
    return Token;
}

Array<ItemLink> FmsClient::ListItems(const String& path)
{
    // The links are made as the answer streams by; the tree keeps nothing of it.
    LinkCollector collector {
        Array<ItemLink>(), Korvan::XmlEntryLimit(Korvan::RequestProvider::XmlResponseLimit, MinBytesPerItemLink)};
    mxml_node_t* answer = nullptr;
    Provider.SetXmlResponse(&answer, ItemLinks(collector));
    String request("api/xml/ListItems?path=%s&recursive=%s", path.UrlEncoded().CStr(), "true");
    Provider.Get(request, Token);
    Tree tree(answer);
    if (!tree) return Array<ItemLink>();
    return std::move(collector.Links);
}

Array<ItemLink> CollectItemLinks(const char* xml)
{
    size_t length = strlen(xml);
    LinkCollector collector {Array<ItemLink>(), Korvan::XmlEntryLimit(length, MinBytesPerItemLink)};
    if (!Korvan::ReadXml(xml, length, ItemLinks(collector))) return Array<ItemLink>();
    return std::move(collector.Links);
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
    Provider.SetXmlResponse(&answer, OneValueAnswer);
    String request("Upstream/api/xml/CreateItem?dstPath=%s&overwrite=%s", targetPath.UrlEncoded().CStr(), "true");
    if (password.Length > 0) {
        request.Append("&password=");
        request.Append(password.UrlEncoded());
    }
    Provider.Post(request, Token);
    Tree tree(answer);
    if (!tree) return String();
    return AnswerText(tree.get());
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
