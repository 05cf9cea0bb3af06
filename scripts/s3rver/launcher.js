#!/usr/bin/env node
// Starts one S3-compatible test server (@20minutes/s3rver) on a loopback address.
//
// The package ships no command-line entry, so this is ours. Settings come from flags, falling
// back to environment variables:
//
//   --directory DIR      S3RVER_DIRECTORY   where objects are stored (created when missing; required)
//   --address ADDR       S3RVER_ADDRESS     address to bind (default 127.0.0.1)
//   --port N             S3RVER_PORT        port to listen on (required)
//   --access-key KEY     S3RVER_ACCESS_KEY  an extra access key pair, added to the server's
//   --secret-key SECRET  S3RVER_SECRET_KEY  account beside its built-in S3RVER/S3RVER
//   --bucket NAME        S3RVER_BUCKETS     buckets to create at start (flag repeatable; the
//                                           variable takes a comma-separated list)
//   --silent             S3RVER_SILENT=1    no request log
//
// Requests are signature-checked (AWS Signature Version 4), path-style addressing only.
// SIGTERM and SIGINT close the server and end the process with status 0.
'use strict'

const fs = require('node:fs')

const S3rver = require('@20minutes/s3rver')
const AWSAccount = require('@20minutes/s3rver/lib/models/account')

function usage(message) {
  process.stderr.write(`s3rver launcher: ${message}\n`)
  process.exit(2)
}

function parseArgs(argv) {
  const opts = {
    directory: process.env.S3RVER_DIRECTORY || '',
    address: process.env.S3RVER_ADDRESS || '127.0.0.1',
    port: process.env.S3RVER_PORT || '',
    accessKey: process.env.S3RVER_ACCESS_KEY || '',
    secretKey: process.env.S3RVER_SECRET_KEY || '',
    buckets: (process.env.S3RVER_BUCKETS || '').split(',').filter(Boolean),
    silent: process.env.S3RVER_SILENT === '1',
  }
  const valued = {
    '--directory': 'directory',
    '--address': 'address',
    '--port': 'port',
    '--access-key': 'accessKey',
    '--secret-key': 'secretKey',
  }
  let flagBuckets = null
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]
    if (arg === '--silent') {
      opts.silent = true
      continue
    }
    if (arg !== '--bucket' && !(arg in valued)) usage(`unknown argument ${arg}`)
    const value = argv[++i]
    if (value === undefined) usage(`${arg} needs a value`)
    if (arg === '--bucket') {
      flagBuckets = flagBuckets || []
      flagBuckets.push(value)
    } else {
      opts[valued[arg]] = value
    }
  }
  if (flagBuckets) opts.buckets = flagBuckets
  if (!opts.directory) usage('a data directory is required (--directory or S3RVER_DIRECTORY)')
  const port = Number(opts.port)
  if (!Number.isInteger(port) || port <= 0 || port > 65535) usage(`bad port "${opts.port}"`)
  opts.port = port
  if (Boolean(opts.accessKey) !== Boolean(opts.secretKey)) {
    usage('--access-key and --secret-key go together')
  }
  return opts
}

async function main() {
  const opts = parseArgs(process.argv.slice(2))
  fs.mkdirSync(opts.directory, { recursive: true })
  if (opts.accessKey) AWSAccount.DUMMY_ACCOUNT.createKeyPair(opts.accessKey, opts.secretKey)

  const server = new S3rver({
    address: opts.address,
    port: opts.port,
    directory: opts.directory,
    silent: opts.silent,
    vhostBuckets: false,
    configureBuckets: opts.buckets.map((name) => ({ name })),
  })
  const addr = await server.run()
  process.stdout.write(`s3rver listening on ${addr.address}:${addr.port} dir=${opts.directory}\n`)

  const stop = (signal) => {
    process.stdout.write(`s3rver stopping on ${signal}\n`)
    server.close().then(
      () => process.exit(0),
      () => process.exit(0)
    )
    // Open keep-alive connections can hold close() back; do not wait for them for long.
    setTimeout(() => process.exit(0), 2000).unref()
  }
  process.on('SIGTERM', () => stop('SIGTERM'))
  process.on('SIGINT', () => stop('SIGINT'))
}

main().catch((err) => {
  process.stderr.write(`s3rver launcher: ${err && err.stack ? err.stack : err}\n`)
  process.exit(1)
})
