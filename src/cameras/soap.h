// SOAP 1.2 envelopes with a WS-Security UsernameToken and WS-Addressing headers, and a safe way
// to read camera XML. Pure code: no I/O.
//
// Camera replies are read with pugixml without DTD processing: a document carrying a
// <!DOCTYPE> is refused outright, and only the five predefined entities and character
// references are ever expanded. Elements are matched by local name, whatever their prefixes.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace krv {

inline constexpr std::string_view nsSoapEnv = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view nsWsse =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view nsWsu =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr std::string_view uriUsernameToken =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0";
inline constexpr std::string_view uriSoapMessageSecurity =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0";
inline constexpr std::string_view nsWsa = "http://www.w3.org/2005/08/addressing";
inline constexpr std::string_view nsDevice = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view nsMedia = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr std::string_view nsEvents = "http://www.onvif.org/ver10/events/wsdl";
inline constexpr std::string_view nsSchema = "http://www.onvif.org/ver10/schema";
inline constexpr std::string_view nsWsnt = "http://docs.oasis-open.org/wsn/b-2";

// XML text escaping: & < > " ' as references, tab/LF/CR as numeric references, characters XML
// does not allow (and invalid UTF-8) as U+FFFD.
std::string xmlEsc(std::string_view s);

// Base64(SHA-1(nonce ‖ created ‖ password)).
std::string wsseDigest(std::string_view nonce, std::string_view created, std::string_view password);

// A UTC time as 2024-05-01T12:00:00Z.
std::string wsseTime(std::chrono::system_clock::time_point t);

struct wsaHeader {
  std::string to;
  std::string action;
};
struct usernameToken {
  std::string user, pass;
  bool plain = false;
  std::string nonce;    // 16 raw bytes
  std::string created;  // wsseTime text
};
// The envelope bytes: declaration, Envelope, optional Header (Security, then wsa:To and
// wsa:Action), Body holding `body` as given.
std::string soapEnvelope(std::string_view body, const usernameToken* token, const wsaHeader* wsa);

// A parsed camera document; nullptr when it is not well-formed XML or carries a DOCTYPE.
std::unique_ptr<pugi::xml_document> parseCameraXML(std::string_view text);
// The local part of a qualified element name.
std::string_view localName(const pugi::xml_node& n);
// The first child element with this local name.
pugi::xml_node childLocal(const pugi::xml_node& n, std::string_view name);
// Every child element with this local name.
std::vector<pugi::xml_node> childrenLocal(const pugi::xml_node& n, std::string_view name);
// Walks a path of local names from a node's children; empty node when a step is missing.
pugi::xml_node pathLocal(pugi::xml_node n, std::initializer_list<std::string_view> names);
// The root element when its local name is `name`.
pugi::xml_node rootLocal(const pugi::xml_document& d, std::string_view name);
// Text content trimmed of white space.
std::string trimmedText(const pugi::xml_node& n);

}  // namespace krv
