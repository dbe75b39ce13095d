/*
 * Gives each record type in model.h its JSON table: every SchemaOf specialization returns a static
 * constant Schema that names the record and points at an array pairing each member with its key.
 * ReadRecord walks schema.fields to match the keys of a text. A field's position in the array is
 * the index that FieldIndex and RecordReader::Text use, so reordering entries changes the indices
 * callers hold. The returned reference is to a function-local static and stays valid for the
 * program's life.
 */
#include "internal/pkg/model/model.h"

namespace qor::model {

// Data is a raw field: any JSON value under "data" is kept as compact text, and a JSON null there
// is stored as the text null.
template <>
const Schema& SchemaOf<QorResponse>() {
    using R = QorResponse;
    static constexpr FieldDesc kFields[] = {
        Field<&R::Code>("code"),
        RawField<&R::Data>("data"),
        Field<&R::Message>("message"),
    };
    // When this record is read as the root, its name heads error messages, for example json:
    // QorResponse: expected an object, got an array.
    static constexpr Schema kSchema{"QorResponse", kFields};
    return kSchema;
}

template <>
const Schema& SchemaOf<AppCategory>() {
    using R = AppCategory;
    // Keys match exactly first, then without regard to case: "ID" or "EN_NAME" still fill Id and
    // EnName, but "enName" fills nothing, because the underscore is compared too.
    static constexpr FieldDesc kFields[] = {
        Field<&R::Id>("id"),
        Field<&R::Name>("name"),
        Field<&R::EnName>("en_name"),
    };
    static constexpr Schema kSchema{"AppCategory", kFields};
    return kSchema;
}

template <>
const Schema& SchemaOf<DependsAppInfo>() {
    using R = DependsAppInfo;
    // This is the element table for the DependsApps lists; a bad value inside one is reported with
    // a path such as "apps[0].depends_apps[1].app_size" of CacheFileStruct.
    static constexpr FieldDesc kFields[] = {
        Field<&R::Id>("id"),
        Field<&R::Package>("package"),
        Field<&R::Name>("name"),
        Field<&R::EnName>("en_name"),
        Field<&R::Icon>("icon"),
        Field<&R::AppVersionId>("app_version_id"),
        Field<&R::AppVersion>("app_version"),
        Field<&R::AppUrl>("app_url"),
        Field<&R::AppSize>("app_size"),
        Field<&R::Compare>("compare"),
    };
    static constexpr Schema kSchema{"DependsAppInfo", kFields};
    return kSchema;
}

template <>
const Schema& SchemaOf<AppInfoStruct>() {
    using R = AppInfoStruct;
    // AppUrl is the only entry in these tables with an option. A key that is absent from the text
    // leaves its member as it was, because ReadRecord visits only the keys present.
    static constexpr FieldDesc kFields[] = {
        Field<&R::Id>("id"),
        Field<&R::Package>("package"),
        Field<&R::Name>("name"),
        Field<&R::EnName>("en_name"),
        Field<&R::Description>("description"),
        Field<&R::Icon>("icon"),
        Field<&R::CategoryIds>("category_ids"),
        Field<&R::Author>("author"),
        Field<&R::InstallTip>("install_tip"),
        Field<&R::EnInstallTip>("en_install_tip"),
        Field<&R::EnDescription>("en_description"),
        Field<&R::Downloads>("downloads"),
        Field<&R::GUI>("gui"),
        Field<&R::DesktopDefault>("desktop_default"),
        Field<&R::UpdateTime>("update_time"),
        Field<&R::AppVersion>("app_version"),
        Field<&R::MinimumQorvixVersion>("minimum_qorvix_version"),
        Field<&R::AppSize>("app_size"),
        Field<&R::InstallInteract>("install_interact"),
        Field<&R::RunAsRoot>("run_as_root"),
        Field<&R::Platform>("platform"),
        Field<&R::IsInstalled>("is_installed"),
        Field<&R::AppUrl>("app_url", kOmitEmpty),
        Field<&R::DependsApps>("depends_apps"),
    };
    static constexpr Schema kSchema{"AppInfoStruct", kFields};
    return kSchema;
}

template <>
const Schema& SchemaOf<CacheFileStruct>() {
    using R = CacheFileStruct;
    // The catalogue nests two tables, AppCategory's under "categories" and AppInfoStruct's under
    // "apps".
    static constexpr FieldDesc kFields[] = {
        Field<&R::Origin>("origin"),
        Field<&R::Categories>("categories"),
        Field<&R::Apps>("apps"),
    };
    static constexpr Schema kSchema{"CacheFileStruct", kFields};
    return kSchema;
}

template <>
const Schema& SchemaOf<QorPkgRequest>() {
    using R = QorPkgRequest;
    // The request tables use camelCase keys. Folding changes only letter case, so
    // "current_qor_version" would not match "currentQorVersion".
    static constexpr FieldDesc kFields[] = {
        Field<&R::CurrentQorVersion>("currentQorVersion"),
        Field<&R::PackageName>("packageName"),
        Field<&R::ExpectVersion>("expectVersion"),
        Field<&R::Platform>("platform"),
        Field<&R::Compare>("compare"),
    };
    static constexpr Schema kSchema{"QorPkgRequest", kFields};
    return kSchema;
}

template <>
const Schema& SchemaOf<QorStatusInfo>() {
    using R = QorStatusInfo;
    static constexpr FieldDesc kFields[] = {
        Field<&R::PackageName>("packageName"),
        Field<&R::PackageVersion>("packageVersion"),
    };
    static constexpr Schema kSchema{"QorStatusInfo", kFields};
    return kSchema;
}

template <>
const Schema& SchemaOf<QorPkgUpgradeRequest>() {
    using R = QorPkgUpgradeRequest;
    static constexpr FieldDesc kFields[] = {
        Field<&R::CurrentQorVersion>("currentQorVersion"),
        Field<&R::AppInfos>("appInfos"),
        Field<&R::Platform>("platform"),
    };
    static constexpr Schema kSchema{"QorPkgUpgradeRequest", kFields};
    return kSchema;
}

template <>
const Schema& SchemaOf<QorServerUpgradedListResponse>() {
    using R = QorServerUpgradedListResponse;
    static constexpr FieldDesc kFields[] = {
        Field<&R::PackageName>("packageName"),
        Field<&R::CurrentAppVersion>("currentAppVersion"),
        Field<&R::UpgradeAppVersion>("upgradeAppVersion"),
    };
    static constexpr Schema kSchema{"QorServerUpgradedListResponse", kFields};
    return kSchema;
}

template <>
const Schema& SchemaOf<UpdateCacheRequest>() {
    using R = UpdateCacheRequest;
    static constexpr FieldDesc kFields[] = {
        Field<&R::CurrentQorVersion>("currentQorVersion"),
        Field<&R::Platform>("platform"),
    };
    static constexpr Schema kSchema{"UpdateCacheRequest", kFields};
    return kSchema;
}

template <>
const Schema& SchemaOf<QorServerDownloadRecordRequest>() {
    using R = QorServerDownloadRecordRequest;
    static constexpr FieldDesc kFields[] = {
        Field<&R::Package>("package"),
        Field<&R::DeviceId>("device_id"),
        Field<&R::AppVersion>("app_version"),
        Field<&R::QorvixVersion>("qorvix_version"),
    };
    static constexpr Schema kSchema{"QorServerDownloadRecordRequest", kFields};
    return kSchema;
}

template <>
const Schema& SchemaOf<QorServerDownloadRecordStatusRequest>() {
    using R = QorServerDownloadRecordStatusRequest;
    // Both fields are integers: 1.0 or 1e2 is refused as not an integer, and 9223372036854775808
    // is refused as out of range.
    static constexpr FieldDesc kFields[] = {
        Field<&R::Id>("id"),
        Field<&R::Status>("status"),
    };
    static constexpr Schema kSchema{"QorServerDownloadRecordStatusRequest", kFields};
    return kSchema;
}

template <>
const Schema& SchemaOf<QorCallbackRequest>() {
    using R = QorCallbackRequest;
    // Success takes only true or false, so a 0 or 1 there is a type mismatch.
    static constexpr FieldDesc kFields[] = {
        Field<&R::Action>("action"), Field<&R::Package>("package"),
        Field<&R::Reason>("reason"), Field<&R::Success>("success"),
        Field<&R::Log>("log"),       Field<&R::PackageJsonPath>("package_json_path"),
    };
    static constexpr Schema kSchema{"QorCallbackRequest", kFields};
    return kSchema;
}

template <>
const Schema& SchemaOf<QorSysPtfInfo>() {
    using R = QorSysPtfInfo;
    // Every field is a string, so a build number written as 123 is refused, not converted.
    static constexpr FieldDesc kFields[] = {
        Field<&R::Sn>("sn"),
        Field<&R::Platform>("platform"),
        Field<&R::VersionName>("versionName"),
        Field<&R::NpuVersion>("npuVersion"),
        Field<&R::LinuxVersion>("linuxVersion"),
        Field<&R::BuildNumber>("buildNumber"),
        Field<&R::Edition>("edition"),
    };
    static constexpr Schema kSchema{"QorSysPtfInfo", kFields};
    return kSchema;
}

template <>
const Schema& SchemaOf<QorAppPtfInfo>() {
    using R = QorAppPtfInfo;
    // MinQorvixVersion is read under the same key that AppInfoStruct uses for
    // MinimumQorvixVersion.
    static constexpr FieldDesc kFields[] = {
        Field<&R::MinQorvixVersion>("minimum_qorvix_version"),
    };
    static constexpr Schema kSchema{"QorAppPtfInfo", kFields};
    return kSchema;
}

}  // namespace qor::model
