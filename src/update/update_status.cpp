#include "update/update_status.h"

#include <map>
#include <utility>

namespace krv {

OrderedJson updateStatusJson(const updateStatus& s) {
  OrderedJson j;
  j["enabled"] = s.enabled;
  j["current"] = s.current;
  j["latest"] = s.latest;
  j["available"] = s.available;
  j["required"] = s.required;
  j["notes_url"] = s.notesURL;
  j["state"] = s.state;
  j["error_code"] = s.errorCode;
  j["reason"] = s.reason;
  return j;
}

updateFail updateFailOf(std::string_view code, int64_t active) {
  static const std::map<std::string_view, std::pair<int, std::string_view>> table = {
      {"UPDATE_NONE", {409, "Обновлений нет."}},
      {"UPDATE_BUSY", {409, "Обновление уже выполняется, подождите."}},
      {"UPDATE_NOT_READY", {409, "Сначала загрузите обновление."}},
      {"UPDATE_SESSIONS_ACTIVE", {409, "Идут просмотры: при обновлении они прервутся."}},
      {"UPDATE_NO_AGENT", {409, "В вашем сеансе нет значка Korvane: запустите Korvane из меню приложений."}},
      {"UPDATE_UAC_DENIED", {409, "Запрос системы отклонён: нужны права администратора этого компьютера."}},
      {"UPDATE_VERIFY_FAILED", {502, "Файл обновления не прошёл проверку."}},
      {"UPDATE_LAUNCH_FAILED", {502, "Не удалось запустить установщик."}},
  };
  auto it = table.find(code);
  if (it == table.end()) return {502, std::string(code), "Не удалось запустить установщик.", 0};
  return {it->second.first, std::string(code), std::string(it->second.second),
          code == "UPDATE_SESSIONS_ACTIVE" ? active : 0};
}

OrderedJson updateFailJson(const updateFail& f) {
  OrderedJson j;
  j["error"] = f.msg;
  j["code"] = f.code;
  if (f.code == "UPDATE_SESSIONS_ACTIVE") j["active_sessions"] = f.active;
  return j;
}

}  // namespace krv
