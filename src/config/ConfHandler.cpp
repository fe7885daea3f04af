#include "config/ConfHandler.h"

#include <QDomDocument>
#include <QFile>
#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/Log.h"

namespace {

// Every key ever stored; outlives the store itself.
SettingsMap& confMap() {
  static SettingsMap map;
  return map;
}

// Reads a leading number the way stream extraction does ("15.5" as an int
// is 15, "3000000000" the int's largest value), but keeps the default for a
// value that does not start with one.
template <typename T>
T readNumber(const char* reader, const std::string& key, T defaultValue) {
  std::string text;
  try {
    text = ConfHandler::getValue(key);
  } catch (const std::string&) {
    Log().get(5) << "  ConfHandler::" << reader << "(=" << key
                 << ") not found, returning default:" << defaultValue;
    return defaultValue;
  }
  std::istringstream in(text);
  T result{};
  in >> result;
  // A failed extraction stores the type's limit for a number out of range
  // (kept: the setting asked for "as much as possible") and 0 for text that
  // is no number (the default then).
  const bool clamped =
      result == std::numeric_limits<T>::max() || result == std::numeric_limits<T>::lowest();
  if (in.fail() && !clamped) return defaultValue;
  return result;
}

}  // namespace

ConfHandler::ConfHandler() : m_storage("kivo", "kivo", 2, 1) {}

ConfHandler::~ConfHandler() {
  Log().get(5) << "ConfHandler::~Confhandler()";
}

void ConfHandler::routePrefix(const std::string& prefix, SettingsMap* map) {
  m_routes[prefix] = map;
}

void ConfHandler::setDefaultRoute(SettingsMap* map) {
  m_defaultRoute = map;
}

void ConfHandler::setExtConfSource(std::unique_ptr<ExtConfSource> source) {
  m_extConfSource = std::move(source);
}

void ConfHandler::addObserver(ConfObserver* observer) {
  TraceScope trace("ConfHandler::addObserver()");
  if (observer != nullptr) m_observers.push_back(observer);
}

void ConfHandler::removeObserver(ConfObserver* observer) {
  std::ostringstream name;
  name << "ConfHandler::removeObserver() @ " << static_cast<const void*>(observer);
  TraceScope trace(name.str());
  std::erase(m_observers, observer);
}

void ConfHandler::addKey(const std::string& key, const std::string& value) {
  Log().get(5) << "ConfHandler::addKey() key=" << key << ", value=" << value << " added";
  confMap()[key] = value;
  updateConfKey(key, value);
}

void ConfHandler::updateConfKey(const std::string& key, const std::string& value) {
  Log().get(5) << "  ConfHandler::updateConfKey(key=" << key << ",value=" << value << ") <-";
  confMap()[key] = value;
  Log().get(5) << "  ConfHandler::updateConfKey() Passing key change to component";
  // A key without "/" has the empty prefix: it belongs to the default map.
  const auto slash = key.find('/');
  const auto route =
      slash == std::string::npos ? m_routes.end() : m_routes.find(key.substr(0, slash));
  SettingsMap* owner = route != m_routes.end() ? route->second : m_defaultRoute;
  if (owner != nullptr) (*owner)[key] = value;
  // An observer may register or unregister others while it is told; the
  // change applies from the next key on.
  const std::vector<ConfObserver*> observers = m_observers;
  for (ConfObserver* observer : observers) observer->confValueChanged(key);
  Log().get(5) << "  ConfHandler::updateConfKey(key=" << key << ",value=" << value << ") ->";
}

void ConfHandler::extConfValueChanged(const std::string& key, const std::string& value) {
  TraceScope trace("ConfHandler::extConfValueChanged()");
  if (confMap().count(key) == 0) {
    addKey(key, value);
  } else {
    updateConfKey(key, value);
  }
}

std::string ConfHandler::getValue(const std::string& key) {
  const SettingsMap& map = confMap();
  auto it = map.find(key);
  if (it == map.end()) throw std::string("Key [" + key + "] not found from the configuration");
  return it->second;
}

int ConfHandler::getIntValue(const std::string& key, int defaultValue) {
  return readNumber("getIntValue", key, defaultValue);
}

float ConfHandler::getFloatValue(const std::string& key, float defaultValue) {
  return readNumber("getFloatValue", key, defaultValue);
}

void ConfHandler::getKeys(SettingsMap& keys) const {
  TraceScope trace("ConfHandler::getKeys()");
  keys = confMap();
}

void ConfHandler::setTraceOn(bool on) {
  addKey("traceon", on ? "true" : "false");
}

void ConfHandler::readExtConf() {
  Log().get(5) << "ConfHandler::readExtConf() <-";
  if (!m_extConfSource) return;
  for (int id : {129, 130, 131, 132}) m_extConfSource->requestExtConfValue(id);
}

void ConfHandler::internalizeConf(const std::string& path) {
  Log().get(5) << "ConfHandler::internalizeConf(" << path << ")";
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) throw std::string("Can't open file for reading: " + path);
  QDomDocument doc;
  // Qt's DOM reader never loads external entities or DTDs.
  const bool parsed = static_cast<bool>(doc.setContent(&file));
  file.close();
  if (!parsed) throw std::string("Can't parse document for reading: " + path);

  const QDomElement root = doc.documentElement();
  if (root.tagName() != QLatin1String("kivoconfig")) throw std::string(": " + path);

  for (QDomNode node = root.firstChild(); !node.isNull(); node = node.nextSibling()) {
    if (!node.isElement()) continue;
    const QDomElement item = node.toElement();
    if (item.tagName() != QLatin1String("item")) {
      throw std::string("Parse XML error -- malformed document, invalid tag-name: " +
                        item.tagName().toStdString());
    }
    const QDomNode keyNode = item.firstChild();
    const QDomNode valueNode = keyNode.nextSibling();
    if (!keyNode.isElement() || keyNode.toElement().tagName() != QLatin1String("key") ||
        !valueNode.isElement() || valueNode.toElement().tagName() != QLatin1String("value")) {
      throw std::string(
          "Parse XML error -- malformed document key or value not found from item-node!" +
          item.tagName().toStdString());
    }
    addKey(keyNode.toElement().text().toStdString(), valueNode.toElement().text().toStdString());
  }
}

std::string ConfHandler::formatConf(const SettingsMap& entries) {
  // Keys and values are free text (setSetting stores anything): escape the
  // markup characters so the file always reads back as it was written.
  auto escaped = [](const std::string& in) {
    return QString::fromStdString(in).toHtmlEscaped().toStdString();
  };
  std::string text = "<kivoconfig>\n";
  for (const auto& [key, value] : entries) {
    text += "\t<item>\n\t\t<key>" + escaped(key) + "</key>\n\t\t<value>" + escaped(value) +
            "</value>\n\t</item>\n";
  }
  text += "</kivoconfig>\n";
  return text;
}

void ConfHandler::externalizeConf(const std::string& path) {
  const std::string text = formatConf(confMap());
  if (useFileStream) {
    Log().get(5) << "ConfHandler::externalizeConf(" << path << ") using fstream";
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out) throw std::string("Can't open file for writing: " + path);
    out << text;
    return;
  }
  Log().get(5) << "ConfHandler::externalizeConf(" << path << ") using kerbo write";
  // The stored bytes include the terminating NUL, as readers of this file
  // have always found it.
  if (m_storage.put_file(path.c_str(), reinterpret_cast<const unsigned char*>(text.c_str()),
                         text.size() + 1) != 0 ||
      m_storage.commit() != 0) {
    throw std::string("Can't open file for writing: " + path);
  }
}
