// Masking of secret values in job parameter texts (and other JSON settings texts), for
// everything that shows or records them.
//
// A member is secret when its name ends in "SecretKey" (the S3 migration's `sourceSecretKey` and
// `destSecretKey`), "Password", "Passwd", "Token", "Secret", "ApiKey", "PrivateKey" or
// "Credentials", in any letter case, at any depth of the JSON text, inside arrays too. Names are
// compared as the parameter decoder matches them: after JSON unescaping, ASCII letters without
// regard to case, the Kelvin sign as k and the long s as s. The password of a URL's user
// information ("https://user:pw@host") in a string member of any other name is secret too: only
// that part is masked.
//
// Where to call them:
//  - MaskSecrets on every parameter text that leaves the process or is recorded for people to
//    read: the `paramsSnapshot` of an execution before it is inserted (both runners), the job's
//    `defaultParams` in every API answer, and execution details. The handler itself always gets
//    the unmasked text.
//  - RestoreMaskedSecrets on a job update's `defaultParams` against the stored ones before
//    saving, so that a console that sends the masked text back keeps the stored keys; and on a
//    manual run's parameters, merged over the job's masked `defaultParams`, against the stored
//    ones, so that a key sent back masked or left to the defaults stands for the stored key. A
//    refusal answers 400: the key must be given again.
//
// A stored key stands only for the service and account it was given for: a mask restores it
// only while the members beside it that name them (`sourceEndpoint` and `sourceAccessKey` for
// `sourceSecretKey`, `destEndpoint` and `destAccessKey` for `destSecretKey`; for any secret P +
// <ending>, the members P + Endpoint, AccessKey, Url, Host, User and Username) read as stored, so
// that an edited endpoint never gets a request signed with the stored key. A masked URL password
// is restored only into the very URL it was stored in (at the same place, all else equal).
//
// Pure functions; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace sc::jobdef {

// The text that replaces a secret value: the JSON string "******" in valid JSON, the whole text
// (unquoted) when the text is not valid JSON and may hold a secret.
inline constexpr std::string_view kSecretMask = "******";

// Whether a member of this (already unescaped) name holds a secret.
[[nodiscard]] bool IsSecretParamName(std::string_view name);

// `s` with the password of a URL's user information ("https://user:pw@host/...") replaced by
// kSecretMask; any other text unchanged.
[[nodiscard]] std::string MaskURLPassword(std::string_view s);

// `params` with the value of every secret member replaced by the JSON string "******", whatever
// its type (a nested object or array is replaced whole). `null` and "" are kept: they hold no
// secret and show the operator that the key is missing. Every other byte is kept as it was
// (white space, member order, escapes, duplicate members). Text that is not valid JSON is
// returned unchanged when it cannot name a secret member (no "secretkey" in any letter case and
// no \u escape); otherwise it is replaced whole by kSecretMask, because its members cannot be
// told apart reliably. Masking a masked text changes nothing.
[[nodiscard]] std::string MaskSecrets(std::string_view params);

// `updated` with every secret member whose value is exactly the JSON string "******" given the
// value of the member at the same place in `stored` (the same member names, exactly, and array
// positions), byte for byte as stored. Duplicate members are paired in order when both texts
// repeat them equally often; otherwise a mask gets the last stored value, which decoding keeps. A
// mask without a stored counterpart, or any mask when `stored` is not valid JSON, stays as it is
// (the run will then fail to sign with it; nothing stored is lost). When `updated` is exactly
// kSecretMask and MaskSecrets masks `stored` whole, `stored` is returned. Any other byte of
// `updated` is kept; other text that is not valid JSON is returned unchanged.
//
// A mask is restored only while its side is unchanged: for a secret member named P + "SecretKey",
// the members P + "Endpoint" and P + "AccessKey" of the same object (or of the objects at the
// same place, if repeated) must read the same in both texts, as the parameter decoder reads them:
// names in any letter case, the last value that is not null, strings unescaped; absent in both is
// the same. Otherwise the error "<secret> must be given again when <P>Endpoint or <P>AccessKey
// changes", naming the first such mask (e.g. "sourceSecretKey must be given again when
// sourceEndpoint or sourceAccessKey changes"); it never quotes a value.
[[nodiscard]] Result<std::string> RestoreMaskedSecrets(std::string_view updated,
                                                       std::string_view stored);

}  // namespace sc::jobdef
