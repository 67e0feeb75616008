// What an agent must see, written out independently of the server's code.

// The catalogue, in the one order the server lists tools in.
export const CATALOGUE = [
  'host_info', 'list_platforms', 'list_infobases', 'list_mcp_servers',
  'list_profiles', 'describe_profile', 'set_profile', 'delete_profile',
  'check_config', 'list_extensions', 'backup_infobase', 'dump_extension',
  'load_extension', 'update_db_config', 'delete_extension', 'restore_infobase',
  'clone_infobase', 'prepare_config_source', 'update_config_source', 'list_config_sources',
  'provision_syntax_docs', 'list_install_profiles', 'provision_bundle', 'provision_runtime',
  'install_mcp_server', 'configure_mcp_server', 'register_in_connector', 'unregister_from_connector',
  'configure_connector', 'start_service', 'stop_service', 'service_status',
  'generate_autostart', 'server_backup_infobase', 'server_restore_infobase', 'server_clone_infobase',
  'server_load_extension', 'server_update_db_config', 'server_config_export', 'run_tests',
  'run_shell',
];

// The install profiles as list_install_profiles must describe them, keys in
// this order.
export const INSTALL_PROFILES = {
  full: {
    name: 'full',
    description: 'Everything: metadata (onec+RAG), live-db (querydb), syntax help.',
    components: ['onec', 'querydb', 'syntax', 'connector'],
    rag: true,
    note: 'Heaviest: pulls torch + embedding models. Needs the most disk/RAM.',
  },
  metadata: {
    name: 'metadata',
    description: 'Read-only knowledge: config metadata (onec+RAG) + syntax help. No live DB / COM.',
    components: ['onec', 'syntax', 'connector'],
    rag: true,
    note: 'No querydb, so no pywin32/COM and no infobase credentials needed.',
  },
  lite: {
    name: 'lite',
    description: 'Metadata (onec, RAG off) + live-db (querydb). No runtime model download.',
    components: ['onec', 'querydb', 'connector'],
    rag: false,
    note: 'onec runs with rag=false \u2014 no ~1.5 GB model fetch at runtime; best for closed networks.',
  },
  'live-db': {
    name: 'live-db',
    description: 'Live-database queries only (querydb).',
    components: ['querydb', 'connector'],
    rag: true,
    note: 'Smallest MCP footprint; Windows + matching-bitness Python for COM.',
  },
};

export const LIST_INSTALL_PROFILES_ANNOTATIONS = {
  readOnlyHint: true,
  destructiveHint: false,
  idempotentHint: true,
  openWorldHint: false,
};

// A value of the wrong JSON type for a property of the input schema.
export function wrongValueFor(schema) {
  const types = new Set();
  const collect = (s) => {
    if (!s) return;
    if (Array.isArray(s.type)) s.type.forEach((t) => types.add(t));
    else if (s.type) types.add(s.type);
    (s.anyOf ?? []).forEach(collect);
    (s.oneOf ?? []).forEach(collect);
  };
  collect(schema);
  const candidates = [{ not: 'an object' }, 'text', 42, true, ['a']];
  const typeOf = (v) => (Array.isArray(v) ? 'array' : v === null ? 'null' : typeof v === 'number' ? 'integer' : typeof v);
  for (const v of candidates) {
    const t = typeOf(v);
    if (!types.has(t) && !(t === 'integer' && types.has('number'))) return v;
  }
  return undefined;
}
