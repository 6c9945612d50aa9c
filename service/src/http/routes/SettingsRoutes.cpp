// Control routes that the front end calls for settings, record settings,
// local backup and a remote desktop: each checks its body and answers in the
// expected form; none of them reaches a device.
#include <cstring>
#include <string>

#include "CLog.h"
#include "CRequestAccept.h"
#include "DeviceMgr.h"
#include "RouteBody.h"
#include "cjson/cJSON.h"

namespace {

// The members /settinginit and /connectvnc read.
struct DeviceKeys {
    // The readers fill these fields; the texts are read in the order user, pwd, address, dev_id.
    std::string user, pwd, address, devId;
    int addressType = 0, port = 0, devType = 0;
};

// Each member must be a JSON string. && stops at the first failure, so later fields stay empty.
bool readTexts(const RouteBody &b, DeviceKeys &k)
{
    return b.text("user", k.user) && b.text("pwd", k.pwd) && b.text("address", k.address) && b.text("dev_id", k.devId);
}

// Any present member passes, since RouteBody::number turns a non-number other than true into 0.
// Only an absent member fails.
bool readNumbers(const RouteBody &b, DeviceKeys &k)
{
    return b.number("address_type", k.addressType) && b.number("port", k.port) && b.number("dev_type", k.devType);
}

}  // namespace

int CRequestAccept::getrecordsetting(const char *, const char *) { return 0; }

int CRequestAccept::setrecordsetting(const char *, const char *) { return 0; }

int CRequestAccept::localbackup(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"wins", "action"})) {
        CMS_LOG_ERROR("Json Error!\n");
        return -1;
    }
    RouteBody b(body);
    // Only the presence of both members is checked; their kinds are not.
    if (!b.parsed() || !b.member("wins") || !b.member("action")) {
        CMS_LOG_ERROR("Json Error!\n");
        return -1;
    }
    return 0;  // looked up, not used; no answer
}

// This route fails with the key error when a name is missing from the text or one of the seven
// members cannot be read. It fails with the value error when a value is out of range. Otherwise
// the DeviceMgr's result goes back through answerError.
int CRequestAccept::setting_init(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"user", "pwd", "address", "address_type", "port", "dev_id", "dev_type"})) {
        CMS_LOG_ERROR("Json Error!\n");
        return -1;
    }
    RouteBody b(body);
    DeviceKeys k;
    if (!b.parsed() || !readTexts(b, k) || !readNumbers(b, k)) {
        CMS_LOG_ERROR("Json Error!\n");
        return -1;
    }
    // address_type must be 0 or 1 and dev_type 0 to 4. For example, address_type 2 or dev_type 5
    // is refused here.
    if ((k.addressType != 0 && k.addressType != 1) || k.devType < 0 || k.devType > 4) {
        CMS_LOG_ERROR("Json vale Error!\n");
        return -1;
    }
    if (!deviceMgr()) return -1;
    answerError(deviceMgr()->DevInitSetting(k.user.c_str(), k.pwd.c_str(), k.address.c_str(), k.addressType, k.port,
                                            k.devType));
    return 0;
}

// The "xml" member may be of any JSON kind. It is printed back to text, handed with dev_id to the
// DeviceMgr, and the string that comes back is sent unchanged.
int CRequestAccept::setting(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"dev_id", "xml"})) {
        CMS_LOG_ERROR("Json Error!\n");
        return -1;
    }
    RouteBody b(body);
    if (!b.parsed()) {
        CMS_LOG_ERROR("Json Error!\n");
        return -1;
    }
    std::string devId;
    cJSON *xml = b.member("xml");
    if (!b.text("dev_id", devId) || xml == nullptr) {
        CMS_LOG_ERROR("Json vale Error!\n");
        return -1;
    }
    if (!deviceMgr()) return -1;
    // cJSON_Print allocates the text. It is freed only after DevSetting returns, and a failed
    // print passes an empty text instead of null.
    char *printed = cJSON_Print(xml);
    std::string answer = deviceMgr()->DevSetting(devId.c_str(), printed ? printed : "");
    if (printed) cJSON_free(printed);
    answerText(answer.c_str(), answer.size());  // as it stands, not reformatted
    return 0;
}

// The errors here run in the opposite order to setting_init. An absent numeric member gives the
// key error, and a text member that is absent or not a string gives the value error. No value is
// range-checked before connectVNC.
int CRequestAccept::remoteVNC(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"user", "pwd", "address", "address_type", "port", "dev_id", "dev_type"})) {
        CMS_LOG_ERROR("Json Error!\n");
        return -1;
    }
    RouteBody b(body);
    DeviceKeys k;
    if (!b.parsed() || !readNumbers(b, k)) {
        CMS_LOG_ERROR("Json Error!\n");
        return -1;
    }
    if (!readTexts(b, k)) {
        CMS_LOG_ERROR("Json vale Error!\n");
        return -1;
    }
    if (!deviceMgr()) return -1;
    answerError(
        deviceMgr()->connectVNC(k.user.c_str(), k.pwd.c_str(), k.address.c_str(), k.addressType, k.port, k.devType));
    return 0;
}

// Because "action" is read with number, true sends 1 and any other non-number sends 0.
int CRequestAccept::actionVNC(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"action"})) {
        CMS_LOG_ERROR("Json Error!\n");
        return -1;
    }
    RouteBody b(body);
    int action = 0;
    if (!b.parsed() || !b.number("action", action)) {
        CMS_LOG_ERROR("Json Error!\n");
        return -1;
    }
    if (!deviceMgr()) return -1;
    answerError(deviceMgr()->actionVNC(action));
    return 0;
}
