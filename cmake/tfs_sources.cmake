# The sources of every library and program, one list per target, kept in one place so that the
# main build and the fuzz build (fuzz/, configured on its own) compile the same files.
# A new .cpp is built only once it is named here. The includer sets TFS_ROOT to the tree's root.

set(GRAPNEL_SOURCES
  ${TFS_ROOT}/ext/grapnel/gn_file_lock.cpp
  ${TFS_ROOT}/ext/grapnel/gn_shm.cpp)

set(TFSMETRICS_SOURCES
  ${TFS_ROOT}/ext/metrics/mtr_registry.cpp
  ${TFS_ROOT}/ext/metrics/mtr_address.cpp)
set(TFSMETRICSHTTP_SOURCES
  ${TFS_ROOT}/ext/metrics/mtr_http.cpp)

set(CORVEXCONF_SOURCES
  ${TFS_ROOT}/ext/corvex/conf/cvx_conf.cpp
  ${TFS_ROOT}/ext/corvex/conf/cvx_json_check.cpp
  ${TFS_ROOT}/ext/corvex/conf/cvx_yaml_stack.cpp)

set(TFSBASE_SOURCES
  ${TFS_ROOT}/base/tfs_conf_report.cpp
  ${TFS_ROOT}/base/tfs_dbg.cpp
  ${TFS_ROOT}/base/tfs_ini.cpp
  ${TFS_ROOT}/base/tfs_util.cpp
  ${TFS_ROOT}/base/tfs_yaml.cpp)

set(TFSCOMMON_SOURCES
  ${TFS_ROOT}/lib/tfs_conf_load.cpp
  ${TFS_ROOT}/lib/tfs_counters.cpp
  ${TFS_ROOT}/lib/tfs_fdcache.cpp
  ${TFS_ROOT}/lib/tfs_keys.cpp
  ${TFS_ROOT}/lib/tfs_plugin.cpp
  ${TFS_ROOT}/lib/tfs_plugin_watch.cpp
  ${TFS_ROOT}/lib/tfs_transfer.cpp
  ${TFS_ROOT}/lib/tfs_yaml_mapping.cpp)

set(QUARRY_SOURCES
  ${TFS_ROOT}/ext/quarry/qry_dbg.cpp
  ${TFS_ROOT}/ext/quarry/qry_shm.cpp
  ${TFS_ROOT}/ext/quarry/qry_trans.cpp
  ${TFS_ROOT}/ext/quarry/qry_version.cpp)

set(CORVEX_SOURCES
  ${TFS_ROOT}/ext/corvex/cvx_batch.cpp
  ${TFS_ROOT}/ext/corvex/cvx_cntrl.cpp
  ${TFS_ROOT}/ext/corvex/cvx_config.cpp
  ${TFS_ROOT}/ext/corvex/cvx_keys.cpp
  ${TFS_ROOT}/ext/corvex/cvx_local.cpp
  ${TFS_ROOT}/ext/corvex/cvx_node.cpp
  ${TFS_ROOT}/ext/corvex/cvx_node_server.cpp
  ${TFS_ROOT}/ext/corvex/cvx_node_slave.cpp
  ${TFS_ROOT}/ext/corvex/cvx_record.cpp
  ${TFS_ROOT}/ext/corvex/cvx_ring.cpp
  ${TFS_ROOT}/ext/corvex/cvx_spool.cpp
  ${TFS_ROOT}/ext/corvex/cvx_zap.cpp)

set(TFSCLIENT_SOURCES
  ${TFS_ROOT}/client/tfs_client_metrics.cpp
  ${TFS_ROOT}/client/tfs_dispatch.cpp
  ${TFS_ROOT}/client/tfs_info.cpp
  ${TFS_ROOT}/client/tfs_info_check.cpp
  ${TFS_ROOT}/client/tfs_info_dump.cpp
  ${TFS_ROOT}/client/tfs_info_keys.cpp
  ${TFS_ROOT}/client/tfs_info_tree.cpp
  ${TFS_ROOT}/client/tfs_info_yaml.cpp
  ${TFS_ROOT}/client/tfs_manage.cpp
  ${TFS_ROOT}/client/tfs_match.cpp
  ${TFS_ROOT}/client/tfs_ops.cpp
  ${TFS_ROOT}/client/tfs_wbuf.cpp)

set(TFSSERVER_SOURCES
  ${TFS_ROOT}/server/tfs_svr_delivered.cpp
  ${TFS_ROOT}/server/tfs_svr_format.cpp
  ${TFS_ROOT}/server/tfs_svr_info.cpp
  ${TFS_ROOT}/server/tfs_svr_info_check.cpp
  ${TFS_ROOT}/server/tfs_svr_info_keys.cpp
  ${TFS_ROOT}/server/tfs_svr_info_yaml.cpp
  ${TFS_ROOT}/server/tfs_svr_proc.cpp)
